// Frame codec: packing and reading messages.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/msg/msg.h"

namespace asio = boost::asio;
using namespace kiv::msg;

namespace {

// Serves the same bytes over and over, without suspending.
class LoopConn final : public kiv::Conn {
 public:
  LoopConn(asio::any_io_executor ex, std::vector<uint8_t> data)
      : ex_(std::move(ex)), data_(std::move(data)) {}
  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // A read stops at the end of the data, even if buf has more room. With 100 bytes of data and
    // pos_ at 90, a 64-byte buffer gets 10 bytes and pos_ goes back to 0. data_ must not be empty,
    // as the modulo below divides by its size.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ = (pos_ + n) % data_.size();
    co_return n;
  }
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> d) override {
    // The bytes are dropped and reported as fully written.
    co_return d.size();
  }
  void Close() override {}
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::string LocalAddr() const override { return "loop"; }
  std::string RemoteAddr() const override { return "loop"; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

Message SampleLogin() {
  Login l;
  l.Version = "0.52.3";
  l.Os = "windows";
  l.Arch = "amd64";
  l.PrivilegeKey = "24920decf83f6960b80f737a28eeafc1";
  l.Timestamp = 1700000000;
  l.Metas = {{"client_token", std::string(40, 't')}};
  l.PoolCount = 1;
  return l;
}

Message SampleNewProxy() {
  NewProxy p;
  p.ProxyName = "web-frontend";
  p.ProxyType = "http";
  p.SubDomain = "demo";
  p.Metas = {{"b", "2"}, {"a", "1"}};
  return p;
}

void BM_PackPing(benchmark::State& state) {
  // Built outside the loop, so building the message is not timed; constructing the Codec is.
  Message m = Ping{};
  for (auto _ : state) benchmark::DoNotOptimize(Codec().Pack(m));
}
BENCHMARK(BM_PackPing);

void BM_PackLogin(benchmark::State& state) {
  Message m = SampleLogin();
  for (auto _ : state) benchmark::DoNotOptimize(Codec().Pack(m));
}
BENCHMARK(BM_PackLogin);

void BM_PackNewProxy(benchmark::State& state) {
  Message m = SampleNewProxy();
  for (auto _ : state) benchmark::DoNotOptimize(Codec().Pack(m));
}
BENCHMARK(BM_PackNewProxy);

asio::awaitable<void> ReadLoop(benchmark::State& state, std::shared_ptr<LoopConn> c) {
  for (auto _ : state) {
    // LoopConn keeps its position between iterations, so each ReadMsg has to consume exactly one
    // frame for the next to start on a frame boundary.
    auto m = co_await ReadMsg(*c);
    if (!m) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
}

void ReadBench(benchmark::State& state, const Message& m) {
  asio::io_context io;
  auto frame = *Codec().Pack(m);
  // Taken before the frame is moved into the connection, which would leave nothing to measure.
  auto size = frame.size();
  auto c = std::make_shared<LoopConn>(io.get_executor(), std::move(frame));
  asio::co_spawn(io, ReadLoop(state, c), asio::detached);
  // Runs until ReadLoop has finished, which keeps the references to state and io valid for as long
  // as the coroutine needs them.
  io.run();
  // One iteration reads one whole frame, so 1,000 iterations of a 20-byte frame count as 20,000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadPing(benchmark::State& state) { ReadBench(state, Ping{}); }
void BM_ReadLogin(benchmark::State& state) { ReadBench(state, SampleLogin()); }
void BM_ReadNewProxy(benchmark::State& state) { ReadBench(state, SampleNewProxy()); }
BENCHMARK(BM_ReadPing);
BENCHMARK(BM_ReadLogin);
BENCHMARK(BM_ReadNewProxy);

}  // namespace

BENCHMARK_MAIN();
