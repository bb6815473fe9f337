// The relay (Join) over loopback TCP against a plain read/write loop on the same sockets.
//
// client --tcp--> [first  relay  second] --tcp--> service
// Each iteration pushes kChunkBytes * kChunks from the client through the relay to the service,
// all on one io_context thread, as in the engine.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kiv/io/join.h"
#include "kiv/net/tcp_conn.h"

namespace asio = boost::asio;
using kiv::ConnPtr;

namespace {

// Pump's writes, the total Drain waits for and the byte count in Run are built from these two
// constants, so they change together. 65,536 * 64 gives 4,194,304 bytes.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kChunks = 64;  // 4 MiB per iteration

asio::awaitable<std::pair<ConnPtr, ConnPtr>> TcpPair(asio::any_io_executor ex) {
  // Port 0 lets the system choose a free port, and Addr() gives the one to dial.
  auto l = kiv::TcpListener::Listen(ex, "127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().Message());
  // Dialing can finish before Accept is called, because the kernel completes the connection from
  // the listen queue. That makes the sequence work on one thread.
  auto dialed = co_await kiv::DialTcp(ex, (*l)->Addr());
  auto accepted = co_await (*l)->Accept();
  if (!dialed || !accepted) throw std::runtime_error("loopback setup failed");
  (*l)->Close();
  co_return std::make_pair(*dialed, *accepted);
}

// A one-way copy straight on the sockets, 16 KiB at a time, no pool, no Conn layer.
asio::awaitable<void> PlainCopy(ConnPtr from, ConnPtr to) {
  // The cast is unchecked, so both connections must really be TcpConn. The references stay valid
  // because from and to are held in this coroutine's frame.
  auto& src = std::static_pointer_cast<kiv::TcpConn>(from)->Socket();
  auto& dst = std::static_pointer_cast<kiv::TcpConn>(to)->Socket();
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await src.async_read_some(asio::buffer(buf),
                                            asio::redirect_error(asio::use_awaitable, ec));
    // End of stream arrives as an error code too, so a normal end and a failure take the same way
    // out and close both sides.
    if (ec) break;
    co_await asio::async_write(dst, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  from->Close();
  to->Close();
}

asio::awaitable<void> Pump(ConnPtr client) {
  std::vector<uint8_t> chunk(kChunkBytes, 0x42);
  for (size_t i = 0; i < kChunks; ++i) {
    std::span<const uint8_t> data(chunk);
    auto w = co_await client->Write(data);
    if (!w) throw std::runtime_error(w.error().Message());
  }
}

asio::awaitable<void> Drain(ConnPtr service, size_t total) {
  std::vector<uint8_t> buf(kChunkBytes);
  size_t got = 0;
  // Pump sends exactly this total per iteration, so nothing is left over for the next one.
  while (got < total) {
    std::span<uint8_t> space(buf);
    auto n = co_await service->ReadSome(space);
    if (!n) throw std::runtime_error(n.error().Message());
    got += *n;
  }
}

asio::awaitable<void> Measure(benchmark::State& state, bool useJoin) {
  auto ex = co_await asio::this_coro::executor;
  // TcpPair returns the dialing end first: client dials and first accepts, then second dials and
  // service accepts.
  auto [client, first] = co_await TcpPair(ex);
  auto [second, service] = co_await TcpPair(ex);
  if (useJoin) {
    // The relay is started once and serves the whole loop, so connection setup stays out of the
    // timing.
    asio::co_spawn(ex, kiv::io::Join(first, second), asio::detached);
  } else {
    asio::co_spawn(ex, PlainCopy(first, second), asio::detached);
  }
  for (auto _ : state) {
    // Pump has to run beside Drain. Awaited first, it could stall once the socket buffers were
    // full, with nobody reading at the service end.
    asio::co_spawn(ex, Pump(client), asio::detached);
    co_await Drain(service, kChunkBytes * kChunks);
  }
  // Closing the outer ends gives the relay an end to stop on; io.run() returns once no work is
  // left.
  client->Close();
  service->Close();
}

void Run(benchmark::State& state, bool useJoin) {
  asio::io_context io;
  asio::co_spawn(io, Measure(state, useJoin), [](std::exception_ptr e) {
    // Passes a failure in Measure, such as a TcpPair that did not connect, out through io.run().
    if (e) std::rethrow_exception(e);
  });
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes * kChunks));
}

void BM_JoinLoopbackTCP(benchmark::State& state) { Run(state, true); }
void BM_PlainCopyLoopbackTCP(benchmark::State& state) { Run(state, false); }
// Rates use wall-clock time, since CPU time would leave out the waits on the sockets.
BENCHMARK(BM_JoinLoopbackTCP)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyLoopbackTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
