// Helpers for session tests: loopback TCP pairs, deterministic payloads, raw frame I/O.
#pragma once

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include "../net/co_test_util.h"
#include "kiv/mux/session.h"
#include "kiv/net/tcp_conn.h"

namespace kiv::testutil {

// A Conn that hands every operation to another one; test wrappers override what they change.
class ForwardingConn : public Conn {
 public:
  // inner must not be null: every operation goes through it without a check.
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> data) override {
    co_return co_await inner_->Write(data);
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
    inner_->SetReadDeadline(d);
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 protected:
  ConnPtr inner_;
};

// The session configuration of the tests: no keep-alive pings, a 6 MiB stream window.
inline constexpr uint32_t kMaxWindow = 6 * 1024 * 1024;
inline mux::Config TestConfig() {
  mux::Config c;
  c.enable_keepalive = false;
  c.max_stream_window_size = kMaxWindow;
  return c;
}

template <class F>
void Spawn(asio::any_io_executor ex, F f) {
  // The callable itself goes to co_spawn, which keeps it until the coroutine ends, so a lambda
  // coroutine can use its captures throughout. With detached, its result is dropped.
  asio::co_spawn(ex, std::move(f), asio::detached);
}

struct ConnPair {
  ConnPtr a, b;
};

// Gives the dialling end as a and the accepted end as b. Port 0 lets the system choose a free
// port, which Addr then reports. The dial can finish before Accept is called because the kernel
// completes the connection in the listen backlog.
inline asio::awaitable<ConnPair> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  auto addr = (*l)->Addr();
  auto c = co_await DialTcp(ex, addr);
  auto s = co_await (*l)->Accept();
  ConnPair p;  // named: a braced temporary in co_return is destroyed twice by g++ 12
  p.a = *c;
  p.b = *s;
  co_return p;
}

// A xorshift generator: the same n and seed give the same bytes, so a receiver can rebuild what
// was sent. With seed 0, x starts at 1, is 2001 hex after the first two shifts and 42021 hex after
// the third, so the first byte is 21 hex.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

inline std::string Sha256Hex(std::span<const uint8_t> d) {
  uint8_t md[32];
  SHA256(d.data(), d.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : md) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Reads until end of stream (or error); returns what arrived.
inline asio::awaitable<std::vector<uint8_t>> ReadAll(Conn& c, vorlo::Error* end = nullptr) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = co_await c.ReadSome(buf);
    // End of stream arrives as an error too, so this is the loop's one way out, and a caller who
    // needs to tell the two apart must look at end.
    if (!n) {
      if (end) *end = n.error();
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  co_return out;
}

// Takes the head only; a payload stays in the stream, and the caller must read it before the next
// header.
inline asio::awaitable<vorlo::Result<mux::Header>> ReadFrameHeader(Conn& c) {
  uint8_t h[mux::kHeaderSize];
  auto r = co_await ReadFull(c, h);
  if (!r) co_return r.error();
  co_return mux::DecodeHeader(h);
}

inline asio::awaitable<vorlo::Result<size_t>> WriteFrame(Conn& c, uint8_t type, uint16_t flags,
                                                         uint32_t id, uint32_t len,
                                                         std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> f(mux::kHeaderSize);
  // len goes into the header as given and is not taken from the payload, so a test can send a
  // length that does not match the bytes that follow. Head and payload leave in one Write.
  mux::EncodeHeader(f.data(), type, flags, id, len);
  f.insert(f.end(), payload.begin(), payload.end());
  std::span<const uint8_t> s(f);
  co_return co_await c.Write(s);
}

}  // namespace kiv::testutil
