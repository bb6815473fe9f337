// Reads frames from arbitrary bytes until the first error. A successful read must end exactly
// at the frame's end; a refused type byte must have consumed one byte, a refused length nine.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/msg/msg.h"

namespace asio = boost::asio;

namespace {

// Hands out the input in reads of at most `chunk` bytes.
class SliceConn final : public kiv::Conn {
 public:
  SliceConn(asio::any_io_executor ex, const uint8_t* data, size_t size, size_t chunk)
      : ex_(std::move(ex)), data_(data), size_(size), chunk_(chunk) {}
  size_t pos = 0;

  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (pos >= size_) co_return vorlo::ErrEOF;
    size_t n = std::min({buf.size(), size_ - pos, chunk_});
    std::copy_n(data_ + pos, n, buf.begin());
    pos += n;
    co_return n;
  }
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> d) override {
    co_return d.size();
  }
  void Close() override {}
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
};

int64_t LengthAt(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

asio::awaitable<void> ReadAll(std::shared_ptr<SliceConn> c, const uint8_t* data, size_t size) {
  for (;;) {
    size_t start = c->pos;
    auto m = co_await kiv::msg::ReadMsg(*c);
    if (m) {
      if (size - start < 9) std::abort();
      int64_t len = LengthAt(data + start + 1);
      if (len < 0 || len > kiv::msg::kMaxMsgLength) std::abort();
      if (c->pos != start + 9 + static_cast<size_t>(len)) std::abort();  // read past the frame
      if (!kiv::msg::Codec().Pack(*m)) std::abort();
      continue;
    }
    const auto& e = m.error();
    if (vorlo::Is(e, kiv::msg::ErrMsgType) && c->pos != start + 1) std::abort();
    if ((vorlo::Is(e, kiv::msg::ErrMaxMsgLength) || vorlo::Is(e, kiv::msg::ErrMsgLength)) &&
        c->pos != start + 9) {
      std::abort();
    }
    co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 32;  // the first byte picks how the stream is split into reads
  if (data[0] & 0x80) chunk = 1 << 20;
  ++data;
  --size;
  asio::io_context io;
  auto conn = std::make_shared<SliceConn>(io.get_executor(), data, size, chunk);
  asio::co_spawn(io, ReadAll(conn, data, size), asio::detached);
  io.run();
  return 0;
}
