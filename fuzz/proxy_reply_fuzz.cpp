// What a proxy answers on the dialing path: the HTTP CONNECT response head (plain and NTLM) and
// the SOCKS5 replies. The input is split at its first byte into the reply of each exchange and fed
// to the real handshakes over a scripted connection. Property: each handshake ends (success or an
// error) without reading past what was sent and without hanging.
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/net/proxy.h"

namespace {

namespace asio = boost::asio;

// Reads hand out the script in chunks of at most 7 bytes, then end of stream; writes succeed.
class ScriptConn final : public kiv::Conn {
 public:
  ScriptConn(asio::any_io_executor ex, std::string script) : ex_(std::move(ex)), script_(std::move(script)) {}
  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return vorlo::Error::New("closed");
    if (pos_ >= script_.size() || buf.empty()) co_return vorlo::Error(vorlo::ErrEOF);
    size_t n = std::min({buf.size(), script_.size() - pos_, size_t(7)});
    std::copy_n(script_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> d) override {
    if (closed_) co_return vorlo::Error::New("closed");
    co_return d.size();
  }
  void Close() override { closed_ = true; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string script_;
  size_t pos_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> Drive(asio::awaitable<vorlo::Result<kiv::ConnPtr>> handshake, bool* done) {
  auto result = co_await std::move(handshake);
  (void)result;
  *done = true;
}

template <class F>
void RunOne(const std::string& script, F connect) {
  asio::io_context io;
  auto conn = std::make_shared<ScriptConn>(io.get_executor(), script);
  bool done = false;
  asio::co_spawn(io, Drive(connect(conn), &done), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
  if (!done) std::abort();  // waiting for bytes that never come, with no error
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string script(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<kiv::ProxyAuth> none;
  const std::optional<kiv::ProxyAuth> creds = kiv::ProxyAuth{"DOM\\user", "secret"};
  switch (data[0] % 5) {
    case 0:
      RunOne(script, [&](kiv::ConnPtr c) { return kiv::HttpProxyConnect(c, "example.com:443", none); });
      break;
    case 1:
      RunOne(script, [&](kiv::ConnPtr c) { return kiv::HttpProxyConnect(c, "example.com:443", creds); });
      break;
    case 2:
      RunOne(script, [&](kiv::ConnPtr c) { return kiv::NtlmProxyConnect(c, "example.com:443", creds); });
      break;
    case 3:
      RunOne(script, [&](kiv::ConnPtr c) { return kiv::Socks5ProxyConnect(c, "example.com:443", none); });
      break;
    default:
      RunOne(script, [&](kiv::ConnPtr c) { return kiv::Socks5ProxyConnect(c, "[2001:db8::1]:443", creds); });
      break;
  }
  return 0;
}
