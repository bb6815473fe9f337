#include "kiv/net/tcp_conn.h"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "coro.h"
#include "kiv/net/addr.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testsupport::RunCo;

struct Pair {
  ConnPtr client, server;
};

asio::awaitable<Pair> MakePair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  auto addr = (*l)->Addr();
  auto c = co_await DialTcp(ex, addr);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  auto s = co_await (*l)->Accept();
  EXPECT_TRUE(s.has_value());
  Pair p;  // named: a braced temporary in co_return is destroyed twice by g++ 12
  p.client = *c;
  p.server = *s;
  co_return p;
}

TEST(TcpConn, TransfersBytesAndReportsEOFAndAddresses) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
    EXPECT_EQ(p.client->LocalAddr().rfind("127.0.0.1:", 0), 0u);
    std::vector<uint8_t> big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    auto data = std::span<const uint8_t>(big);
    auto client = p.client;
    // The executor is bound first: a co_await beside a capturing lambda temporary
    // makes g++ 12 destroy the lambda twice.
    auto spawn_ex = co_await asio::this_coro::executor;
    asio::co_spawn(spawn_ex,
        [client, data]() -> asio::awaitable<void> {
          auto n = co_await client->Write(data);
          EXPECT_EQ(*n, data.size());
          client->Close();
        }, asio::detached);
    std::vector<uint8_t> got(big.size());
    auto r = co_await ReadFull(*p.server, got);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(got, big);
    uint8_t b[4];
    auto eof = co_await p.server->ReadSome(b);
    EXPECT_TRUE(vorlo::Is(eof.error(), vorlo::ErrEOF));
  });
}

TEST(TcpConn, ReadDeadlineTimesOutAndConnStaysUsable) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    uint8_t b[8];
    // Pending read woken by a deadline set before it started.
    p.server->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    auto r = co_await p.server->ReadSome(b);
    EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrDeadlineExceeded));
    // Past deadline fails at once; clearing it makes reads work again.
    r = co_await p.server->ReadSome(b);
    EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrDeadlineExceeded));
    p.server->SetReadDeadline(std::nullopt);
    const uint8_t msg[] = {1, 2, 3};
    auto w = co_await p.client->Write(msg);
    EXPECT_TRUE(w.has_value());
    r = co_await p.server->ReadSome(b);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 3u);
  });
}

TEST(TcpConn, CloseWakesPendingReadAndIsIdempotent) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    auto server = p.server;
    // The executor is bound first: a co_await beside a capturing lambda temporary
    // makes g++ 12 destroy the lambda twice.
    auto spawn_ex = co_await asio::this_coro::executor;
    asio::co_spawn(spawn_ex,
        [server]() -> asio::awaitable<void> {
          co_await testsupport::Sleep(30ms);
          server->Close();
          server->Close();
        }, asio::detached);
    uint8_t b[8];
    auto r = co_await p.server->ReadSome(b);
    EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrClosed)) << r.error().Message();
    const uint8_t msg[] = {1};
    auto w = co_await p.server->Write(msg);
    EXPECT_FALSE(w.has_value());
  });
}

// Waiting for readability reads nothing: it ends on data (also data that came before the wait),
// on the peer's end of stream, at the read deadline and on Close.
TEST(TcpConn, WaitReadableEndsOnDataEndOfStreamDeadlineAndClose) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    auto ex = co_await asio::this_coro::executor;
    auto client = p.client, server = p.server;
    uint8_t b[8];
    const uint8_t msg[] = {1, 2, 3};

    // Data that arrives during the wait.
    asio::co_spawn(ex, [client, &msg]() -> asio::awaitable<void> {
          co_await testsupport::Sleep(20ms);
          (void)co_await client->Write(msg);
        }, asio::detached);
    auto w = co_await server->WaitReadable();
    EXPECT_TRUE(w.has_value());
    auto r = co_await server->ReadSome(b);
    EXPECT_EQ(r.value_or(0), 3u);

    // Data already there when the wait starts (the socket's readiness was reported earlier).
    (void)co_await client->Write(msg);
    while (server->ReadableNow().value_or(0) == 0) co_await testsupport::Sleep(1ms);
    co_await testsupport::Sleep(5ms);
    w = co_await server->WaitReadable();
    EXPECT_TRUE(w.has_value());
    r = co_await server->ReadSome(b);
    EXPECT_EQ(r.value_or(0), 3u);

    // The read deadline, then Close.
    server->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    w = co_await server->WaitReadable();
    EXPECT_TRUE(vorlo::Is(w.error(), vorlo::ErrDeadlineExceeded)) << w.error().Message();
    server->SetReadDeadline(std::nullopt);
    asio::co_spawn(ex, [server]() -> asio::awaitable<void> {
          co_await testsupport::Sleep(20ms);
          server->Close();
        }, asio::detached);
    w = co_await server->WaitReadable();
    EXPECT_TRUE(vorlo::Is(w.error(), vorlo::ErrClosed)) << w.error().Message();
    w = co_await server->WaitReadable();
    EXPECT_TRUE(vorlo::Is(w.error(), vorlo::ErrClosed));

    // The peer's end of stream is readable: the read that follows reports it.
    client->SetReadDeadline(std::nullopt);
    w = co_await client->WaitReadable();
    EXPECT_TRUE(w.has_value());
    r = co_await client->ReadSome(b);
    EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrEOF)) << r.error().Message();
  });
}

// A gathering write sends the pieces in order; where the socket does not take them all at once,
// what is left is the writer's own copy: the caller may reuse its pieces once the write suspends,
// and a write that must not wait takes nothing until it is done.
TEST(TcpConn, WriteGatherKeepsOrderAndCopiesWhatWaits) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    const size_t kPiece = 8 << 20;  // three of them overfill the loopback socket buffers
    std::vector<std::vector<uint8_t>> src(3, std::vector<uint8_t>(kPiece));
    std::vector<uint8_t> expect;
    for (size_t i = 0; i < src.size(); ++i) {
      for (size_t j = 0; j < kPiece; ++j) src[i][j] = uint8_t(j * 13 + i * 101 + (j >> 12));
      expect.insert(expect.end(), src[i].begin(), src[i].end());
    }
    std::vector<std::span<const uint8_t>> pieces(src.begin(), src.end());
    auto client = p.client;
    bool done = false;
    size_t written = 0;
    auto spawn_ex = co_await asio::this_coro::executor;
    asio::co_spawn(spawn_ex,
        [client, &pieces, &done, &written]() -> asio::awaitable<void> {
          auto n = co_await client->WriteGather(pieces);
          EXPECT_TRUE(n.has_value());
          written = n ? *n : 0;
          done = true;
        }, asio::detached);
    co_await testsupport::Sleep(std::chrono::milliseconds(20));
    // Nobody reads, so the write waits (unless the machine's socket buffers take 24 MiB): the
    // caller now reuses its pieces.
    const std::array<uint8_t, 4> tail{'t', 'a', 'i', 'l'};
    const std::array<std::span<const uint8_t>, 1> tail_piece{std::span<const uint8_t>(tail)};
    if (!done) {
      for (auto& v : src) std::fill(v.begin(), v.end(), uint8_t(0xEE));
      // A write that must not wait takes nothing while another waits: it would overtake it.
      EXPECT_EQ(client->WriteNow(tail_piece), 0u);
    }
    std::vector<uint8_t> got(expect.size());
    auto r = co_await ReadFull(*p.server, got);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(got == expect) << "bytes out of order or taken from the caller's reused pieces";
    while (!done) co_await testsupport::Sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(written, expect.size());
    // Nothing waits now: it goes at once, after everything else.
    EXPECT_EQ(client->WriteNow(tail_piece), tail.size());
    std::array<uint8_t, 4> got_tail{};
    CO_ASSERT_TRUE((co_await ReadFull(*p.server, got_tail)).has_value());
    EXPECT_EQ(got_tail, tail);
    client->Close();
    EXPECT_EQ(client->WriteNow(tail_piece), 0u) << "closed";
  });
}

// The event loop's per-socket records come from shared blocks: sockets opened and closed in
// crowds, in event loops that come and go on two threads at once, must each get a sound record
// of their own (the sanitizer builds check the memory).
TEST(TcpConn, SocketCrowdsInEventLoopsOnTwoThreads) {
  auto crowd = [](int seed, int* bad) {
    for (int round = 0; round < 3; ++round) {
      asio::io_context io;
      asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
      std::vector<asio::ip::tcp::socket> ends;
      for (int i = 0; i < 100; ++i) {
        asio::ip::tcp::socket c(io);
        c.connect(acc.local_endpoint());
        auto s = acc.accept();
        const uint8_t out = uint8_t(seed + round + i);
        asio::write(c, asio::buffer(&out, 1));
        uint8_t in = 0;
        asio::read(s, asio::buffer(&in, 1));
        if (in != out) ++*bad;
        ends.push_back(std::move(c));
        ends.push_back(std::move(s));
      }
      if (round == 1) ends.clear();  // else they close as their event loop ends
    }
  };
  int bad1 = 0, bad2 = 0;
  std::thread other(crowd, 7, &bad2);
  crowd(1, &bad1);
  other.join();
  EXPECT_EQ(bad1, 0);
  EXPECT_EQ(bad2, 0);
}

}  // namespace
}  // namespace kiv
