/*
 * Exercises both ends of an in-memory pipe on one io_context. RunCo yields a coroutine's result
 * directly, while Spawn leaves a read pending so the test can write, close or poll around it. The
 * error tells who ended the stream: EOF for the peer's close, ErrClosed for the end's own.
 */
#include "kiv/net/pipe_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "../testutil.h"

using namespace kiv;
using kivtest::Bytes;
using kivtest::RunCo;
using kivtest::Str;

namespace {

// Makes a single ReadSome call, so the string may be shorter than max; an error is passed on
// unchanged.
asio::awaitable<Result<std::string>> ReadOnce(ConnPtr c, size_t max) {
  std::vector<uint8_t> buf(max);
  auto n = co_await c->ReadSome(buf);
  if (!n) co_return n.error();
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// The string is taken by value and its bytes live in the coroutine frame, so they outlast a
// suspension of the write.
asio::awaitable<Result<size_t>> WriteStr(ConnPtr c, std::string s) {
  auto data = Bytes(s);
  co_return co_await c->Write(data);
}

TEST(PipeConn, BytesFlowBothWaysAndReadsSplit) {
  asio::io_context io;
  auto [a, b] = NewPipe(io.get_executor());
  ASSERT_EQ(*RunCo(io, WriteStr(a, "hello")), 5u);
  ASSERT_EQ(*RunCo(io, WriteStr(b, "back")), 4u);
  // Asking for 3 of the 5 bytes must leave "lo" queued for the next read, which returns 2 bytes
  // without waiting for 10.
  EXPECT_EQ(*RunCo(io, ReadOnce(b, 3)), "hel");
  EXPECT_EQ(*RunCo(io, ReadOnce(b, 10)), "lo");
  EXPECT_EQ(*RunCo(io, ReadOnce(a, 10)), "back");
}

TEST(PipeConn, PendingReadWakesOnWriteCloseAndDeadline) {
  asio::io_context io;
  auto [a, b] = NewPipe(io.get_executor());

  // Woken by a write.
  std::optional<Result<std::string>> got;
  kivtest::Spawn(io, ReadOnce(b, 10), got);
  // poll() runs what is ready without blocking, so the read gets as far as its wait and the empty
  // result shows it is pending.
  io.poll();
  EXPECT_FALSE(got);
  (void)RunCo(io, WriteStr(a, "x"));
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "x");

  // Woken by the peer's close: buffered bytes first, then EOF.
  got.reset();
  kivtest::Spawn(io, ReadOnce(b, 10), got);
  io.poll();
  EXPECT_FALSE(got);
  (void)RunCo(io, WriteStr(a, "tail"));
  a->Close();
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "tail");
  auto eof = RunCo(io, ReadOnce(b, 10));
  EXPECT_TRUE(vorlo::Is(eof.error(), vorlo::ErrEOF));
  // Writing toward a closed peer fails; the closed end itself refuses both.
  EXPECT_TRUE(vorlo::Is(RunCo(io, WriteStr(b, "y")).error(), ErrClosedPipe));
  EXPECT_TRUE(vorlo::Is(RunCo(io, WriteStr(a, "y")).error(), vorlo::ErrClosed));
  EXPECT_TRUE(vorlo::Is(RunCo(io, ReadOnce(a, 1)).error(), vorlo::ErrClosed));
}

TEST(PipeConn, OwnCloseAndDeadlineEndPendingRead) {
  asio::io_context io;
  auto [a, b] = NewPipe(io.get_executor());
  std::optional<Result<std::string>> got;
  kivtest::Spawn(io, ReadOnce(b, 10), got);
  io.poll();
  b->Close();
  b->Close();  // idempotent
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_TRUE(vorlo::Is(got->error(), vorlo::ErrClosed));

  auto [c, d] = NewPipe(io.get_executor());
  // Nothing is ever written to this pair and neither end is closed, so the deadline is what ends
  // the read.
  c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  auto r = RunCo(io, ReadOnce(c, 1));
  EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "i/o timeout");
}

}  // namespace
