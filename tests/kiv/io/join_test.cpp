#include "kiv/io/join.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "../testutil.h"
#include "kiv/io/pool.h"
#include "kiv/net/pipe_conn.h"
#include "kiv/net/tcp_conn.h"

using namespace kiv;
using namespace kiv::io;
using kivtest::Bytes;
using kivtest::FakeConn;
using kivtest::RunCo;
using kivtest::Str;

namespace {

std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (auto& e : errs) out.push_back(e.Message());
  return out;
}

TEST(Join, CountsErrorsAndClosesOnScriptedStreams) {
  const Error reset = Error::New("connection reset by peer");
  const Error refused = Error::New("write: broken pipe");
  struct Case {
    const char* name;
    std::vector<FakeConn::ReadStep> firstReads, secondReads;
    std::deque<FakeConn::WriteStep> firstWrites, secondWrites;
    int64_t in, out;
    std::vector<std::string> errors;
  } cases[] = {
      {"both sources end cleanly", {Bytes("ab")}, {Bytes("xyz"), Bytes("w")}, {}, {}, 4, 2, {}},
      {"read error on the first stream", {Bytes("ab"), reset}, {Bytes("xyz")}, {}, {}, 3, 2,
       {"connection reset by peer"}},
      {"short write into the first stream", {}, {Bytes("xyz")}, {size_t{1}}, {}, 1, 0,
       {"short write"}},
      {"both directions fail, direction 0 listed first", {reset}, {Bytes("q")}, {refused}, {}, 0,
       0, {"write: broken pipe", "connection reset by peer"}},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto first = std::make_shared<FakeConn>(io.get_executor());
    auto second = std::make_shared<FakeConn>(io.get_executor());
    first->reads.assign(c.firstReads.begin(), c.firstReads.end());
    second->reads.assign(c.secondReads.begin(), c.secondReads.end());
    first->writeAnswers = c.firstWrites;
    second->writeAnswers = c.secondWrites;
    auto r = RunCo(io, Join(first, second));
    EXPECT_EQ(r.inCount, c.in) << c.name;
    EXPECT_EQ(r.outCount, c.out) << c.name;
    EXPECT_EQ(Texts(r.errors), c.errors) << c.name;
    // Each direction closes both of its streams once.
    EXPECT_EQ(first->closes, 2) << c.name;
    EXPECT_EQ(second->closes, 2) << c.name;
  }
}

asio::awaitable<std::string> ReadAll(ConnPtr c) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->ReadSome(buf);
    if (!n) co_return got;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> WriteThenMaybeClose(ConnPtr c, std::string s, bool close) {
  auto data = Bytes(s);
  (void)co_await c->Write(data);
  if (close) c->Close();
}

TEST(Join, SecondStreamEndingFirstClosesBothAndEndsTheOtherDirection) {
  asio::io_context io;
  // client <-> first ==Join== second <-> service
  auto [client, first] = NewPipe(io.get_executor());
  auto [second, service] = NewPipe(io.get_executor());
  std::string big(200000, 'u');  // several relay chunks
  std::optional<JoinResult> result;
  kivtest::Spawn(io, Join(first, second), result);
  std::optional<std::string> atService, atClient;
  kivtest::Spawn(io, ReadAll(service), atService);
  kivtest::Spawn(io, ReadAll(client), atClient);
  (void)RunCo(io, WriteThenMaybeClose(client, big, false));
  // The service answers and hangs up: direction 0 sees end of stream.
  (void)RunCo(io, WriteThenMaybeClose(service, "bye", true));
  kivtest::RunUntil(io, [&] { return result && atService && atClient; });

  EXPECT_EQ(result->inCount, 3);
  EXPECT_EQ(result->outCount, static_cast<int64_t>(big.size()));
  // Direction 0 ended cleanly; direction 1 ended on its closed stream.
  ASSERT_EQ(result->errors.size(), 1u);
  EXPECT_TRUE(vorlo::Is(result->errors[0], vorlo::ErrClosed)) << result->errors[0].Message();
  EXPECT_EQ(*atClient, "bye");  // then end of stream: the relay closed `first`
  EXPECT_EQ(atService->size(), big.size());
  // Both relay-side streams are closed, and their buffers went back to the pool.
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(vorlo::Is(RunCo(io, first->ReadSome(one)).error(), vorlo::ErrClosed));
  EXPECT_TRUE(vorlo::Is(RunCo(io, second->ReadSome(one)).error(), vorlo::ErrClosed));
  EXPECT_GE(BufferPool::Default().Idle(kRelayBufferSize), 2u);
}

}  // namespace

// ---- over real loopback sockets ----

namespace {

struct Sockets {
  ConnPtr client, first;    // the public side: client <-> first
  ConnPtr second, service;  // the local side: second <-> service
};

asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> TcpPair(asio::any_io_executor ex) {
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!l) co_return l.error();
  auto dialed = co_await DialTcp(ex, (*l)->Addr());
  if (!dialed) co_return dialed.error();
  auto accepted = co_await (*l)->Accept();
  if (!accepted) co_return accepted.error();
  (*l)->Close();
  co_return std::make_pair(*dialed, *accepted);
}

asio::awaitable<Sockets> MakeSockets(asio::any_io_executor ex) {
  auto a = co_await TcpPair(ex);
  auto b = co_await TcpPair(ex);
  if (!a || !b) throw std::runtime_error("loopback setup failed");
  co_return Sockets{a->first, a->second, b->first, b->second};
}

asio::awaitable<std::string> ReadExactlyN(ConnPtr c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    auto r = co_await c->ReadSome(buf);
    if (!r) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

// The side that hangs up first sends its bytes, waits for the other side's, and closes.
asio::awaitable<void> Exchange(ConnPtr self, std::string send, size_t expect, bool hangUp,
                               std::shared_ptr<std::string> received) {
  auto data = Bytes(send);
  (void)co_await self->Write(data);
  *received = co_await ReadExactlyN(self, expect);
  if (hangUp) {
    self->Close();
    co_return;
  }
  // The other side hung up: what follows is the end of the stream.
  std::vector<uint8_t> one(1);
  auto r = co_await self->ReadSome(one);
  if (r || !vorlo::Is(r.error(), vorlo::ErrEOF)) *received += "<no EOF>";
}

}  // namespace

TEST(Join, LoopbackTcpWhoeverHangsUpFirstEndsBothDirections) {
  const std::string up(300000, 'u'), down(70000, 'd');
  for (bool serviceHangsUp : {true, false}) {
    asio::io_context io;
    auto s = RunCo(io, MakeSockets(io.get_executor()));
    std::optional<JoinResult> result;
    kivtest::Spawn(io, Join(s.first, s.second), result);
    auto atService = std::make_shared<std::string>(), atClient = std::make_shared<std::string>();
    bool serviceDone = false, clientDone = false;
    asio::co_spawn(io, Exchange(s.service, down, up.size(), serviceHangsUp, atService),
                   [&](std::exception_ptr) { serviceDone = true; });
    asio::co_spawn(io, Exchange(s.client, up, down.size(), !serviceHangsUp, atClient),
                   [&](std::exception_ptr) { clientDone = true; });
    kivtest::RunUntil(io, [&] { return result && serviceDone && clientDone; });

    const char* who = serviceHangsUp ? "service hangs up" : "client hangs up";
    EXPECT_EQ(result->inCount, static_cast<int64_t>(down.size())) << who;
    EXPECT_EQ(result->outCount, static_cast<int64_t>(up.size())) << who;
    EXPECT_EQ(*atService, up) << who;
    EXPECT_EQ(*atClient, down) << who;
    // The direction that saw end of stream ends cleanly and closes both streams; the other one
    // ends on its closed stream.
    ASSERT_EQ(result->errors.size(), 1u) << who;
    EXPECT_TRUE(vorlo::Is(result->errors[0], vorlo::ErrClosed))
        << who << ": " << result->errors[0].Message();
  }
}

// An idle relay holds no copy buffer: small messages between sockets go through the relay's own
// idle buffer, and a burst's pool buffers go back once the source is drained and quiet.
TEST(Join, IdleRelayHoldsNoBuffer) {
  asio::io_context io;
  auto s = RunCo(io, MakeSockets(io.get_executor()));
  BufferPool::Default().DropIdle();
  {
    // Two idle buffers in the pool: whatever the relay takes from it comes back to this count.
    auto a = BufferPool::Default().Get(kRelayBufferSize), b = BufferPool::Default().Get(kRelayBufferSize);
  }
  ASSERT_EQ(BufferPool::Default().Idle(kRelayBufferSize), 2u);
  std::optional<JoinResult> result;
  kivtest::Spawn(io, Join(s.first, s.second), result);
  auto roundTrip = [&](std::string up, std::string down) -> asio::awaitable<void> {
    (void)co_await s.client->Write(Bytes(up));
    EXPECT_EQ(co_await ReadExactlyN(s.service, up.size()), up);
    (void)co_await s.service->Write(Bytes(down));
    EXPECT_EQ(co_await ReadExactlyN(s.client, down.size()), down);
  };
  RunCo(io, roundTrip("ping", "pong!"));
  kivtest::RunUntil(io, [] { return BufferPool::Default().Idle(kRelayBufferSize) == 2; });
  EXPECT_EQ(BufferPool::Default().Idle(kRelayBufferSize), 2u);
  // A message larger than the idle buffer takes a pool buffer for its rest; once the source has
  // been quiet for two reads the buffer is back. Then small messages again.
  const std::string big(3 * kRelayIdleBufferSize + 17, 'b');
  RunCo(io, roundTrip(big, "ok"));
  RunCo(io, roundTrip("a", "b"));
  RunCo(io, roundTrip("c", "d"));
  kivtest::RunUntil(io, [] { return BufferPool::Default().Idle(kRelayBufferSize) == 2; });
  EXPECT_EQ(BufferPool::Default().Idle(kRelayBufferSize), 2u);
  EXPECT_FALSE(result.has_value());

  s.client->Close();
  kivtest::RunUntil(io, [&] { return result.has_value(); });
  EXPECT_EQ(result->outCount, int64_t(4 + big.size() + 2));
  EXPECT_EQ(result->inCount, int64_t(5 + 2 + 2));
}
