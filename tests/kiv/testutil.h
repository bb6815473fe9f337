// Helpers shared by the engine's test suites: the coroutine runner, a scripted Conn, an echo over
// a Conn, hex and bytes.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <deque>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.h"
#include "coro.h"
#include "kiv/net/conn.h"

namespace kivtest {

namespace asio = boost::asio;

// The shared time-limited coroutine runner (tests/support/coro.h).
using testsupport::RunCo;
using testsupport::RunUntil;
using testsupport::Spawn;

// A scripted Conn: each read takes the next scripted chunk (at most the buffer's size; the rest
// stays for the next read) or scripted error, then ErrEOF once the script is used up; every
// write call is recorded separately and answered by the next scripted write result (default:
// success with the full count).
class FakeConn : public kiv::Conn {
 public:
  using ReadStep = std::variant<std::vector<uint8_t>, vorlo::Error>;
  // A write answer: an error, or a count to report instead of the full size.
  using WriteStep = std::variant<size_t, vorlo::Error>;

  explicit FakeConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::deque<ReadStep> reads;
  std::deque<WriteStep> writeAnswers;
  std::vector<std::vector<uint8_t>> writes;  // one entry per Write call
  size_t readCalls = 0;
  size_t bytesRead = 0;  // bytes handed out by reads so far
  int closes = 0;

  void AddRead(const std::string& s) { reads.emplace_back(std::vector<uint8_t>(s.begin(), s.end())); }
  void AddRead(std::vector<uint8_t> v) { reads.emplace_back(std::move(v)); }
  void AddReadError(vorlo::Error e) { reads.emplace_back(std::move(e)); }

  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    ++readCalls;
    co_await asio::post(ex_, asio::use_awaitable);  // really suspend, like a socket would
    if (reads.empty()) co_return vorlo::ErrEOF;
    if (auto* e = std::get_if<vorlo::Error>(&reads.front())) {
      vorlo::Error err = *e;
      reads.pop_front();
      co_return err;
    }
    auto& chunk = std::get<std::vector<uint8_t>>(reads.front());
    size_t n = std::min(buf.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) reads.pop_front();
    bytesRead += n;
    co_return n;
  }

  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    if (writeAnswers.empty()) co_return data.size();
    WriteStep step = writeAnswers.front();
    writeAnswers.pop_front();
    if (auto* e = std::get_if<vorlo::Error>(&step)) co_return *e;
    co_return std::get<size_t>(step);
  }

  void Close() override { ++closes; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::string LocalAddr() const override { return "fake:local"; }
  std::string RemoteAddr() const override { return "fake:remote"; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  std::vector<uint8_t> AllWritten() const {
    std::vector<uint8_t> out;
    for (auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

 private:
  asio::any_io_executor ex_;
};

// Writes back what it reads until the stream ends or fails, then closes it.
inline asio::awaitable<void> EchoConn(kiv::ConnPtr c) {
  std::vector<uint8_t> buf(16 * 1024);
  while (true) {
    auto n = co_await c->ReadSome(buf);
    if (!n) break;
    auto part = std::span<const uint8_t>(buf.data(), *n);
    if (!(co_await c->Write(part))) break;
  }
  c->Close();
}

// Writes msg and expects exactly msg back.
inline asio::awaitable<bool> EchoRoundTrip(kiv::Conn& c, std::string msg) {
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  auto w = co_await c.Write(d);
  if (!w) co_return false;
  std::vector<uint8_t> back(msg.size());
  std::span<uint8_t> bs(back);
  auto r = co_await kiv::ReadFull(c, bs);
  co_return r.has_value() && std::string(back.begin(), back.end()) == msg;
}

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nib(digits[i]) << 4 | nib(digits[i + 1])));
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) { return vorlo::HexEncode(b); }

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string Str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace kivtest
