/*
 * Runs a two-slot queue and a signal through one coroutine on a single io_context. Helper
 * coroutines on the same executor block in Send while the main one sleeps, which gives them the
 * chance to run; the flags they set show whether they got through. The stages share the queue, so
 * their order matters: the closing stage needs 2 and 3 still queued.
 */
#include "kiv/io/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "coro.h"

namespace kiv::io {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BoundedFifoWithDrainingClose) {
  asio::io_context io;
  testsupport::RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Queue<int> q(ex, 2);
    EXPECT_FALSE(co_await q.Send(1));
    EXPECT_FALSE(co_await q.Send(2));
    // A third sender waits until a receiver makes room.
    bool third = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await q.Send(3));
      third = true;
    }, asio::detached);
    co_await testsupport::Sleep(5ms);
    EXPECT_FALSE(third);
    EXPECT_EQ(co_await q.Receive(), std::optional<int>(1));
    co_await testsupport::Sleep(1ms);
    EXPECT_TRUE(third);

    // A sender blocked on a full queue fails when the queue closes; receivers still drain it.
    vorlo::Error blocked;
    bool failed = false;
    // Receiving 1 let 3 in, so the queue holds 2 and 3 and Send(4) has to wait until Close.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      blocked = co_await q.Send(4);
      failed = true;
    }, asio::detached);
    co_await testsupport::Sleep(2ms);
    q.Close();
    co_await testsupport::Sleep(1ms);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(blocked);
    // Neither 4 nor 5 was queued, so the drain gives 2, 3 and then nullopt.
    EXPECT_TRUE(co_await q.Send(5));
    EXPECT_EQ(co_await q.Receive(), std::optional<int>(2));
    EXPECT_EQ(co_await q.Receive(), std::optional<int>(3));
    EXPECT_EQ(co_await q.Receive(), std::nullopt);

    // A waiting receiver gives up at its deadline.
    Queue<int> empty(ex, 1);
    int out = 0;
    auto start = SyncClock::now();
    auto st = co_await empty.ReceiveUntil(out, start + 20ms);
    EXPECT_EQ(st, Queue<int>::RecvStatus::kTimeout);
    EXPECT_GE(SyncClock::now() - start, 20ms);

    Signal s(ex);
    EXPECT_FALSE(s.IsSet());
    EXPECT_FALSE(co_await s.WaitUntil(SyncClock::now() + 2ms));
    s.Set();
    s.Set();
    co_await s.Wait();
    EXPECT_TRUE(s.IsSet());
  });
}

}  // namespace
}  // namespace kiv::io
