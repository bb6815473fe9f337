// The session against a hand-driven peer: exact frames on the wire, timers, and bad input.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kiv/mux/session.h"
#include "mux_test_util.h"

namespace kiv::mux {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFrameHeader;
using testutil::RunCo;
using testutil::kMaxWindow;
using testutil::TestConfig;
using testutil::WriteFrame;

TEST(SessionWire, OpenAndAcceptGrantTheFullWindow) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto s = *Session::Client(p.a, TestConfig());
    auto raw = p.b;
    auto st = co_await s->OpenStream();
    CO_ASSERT_TRUE(st.has_value());
    auto h = co_await ReadFrameHeader(*raw);
    CO_ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, kTypeWindowUpdate);
    EXPECT_EQ(h->flags, kFlagSYN);
    EXPECT_EQ(h->stream_id, 1u);
    EXPECT_EQ(h->length, kMaxWindow - kInitialStreamWindow);

    // The peer opens stream 2; accepting answers ACK with the same grant.
    co_await WriteFrame(*raw, kTypeWindowUpdate, kFlagSYN, 2, 0);
    auto in = co_await s->AcceptStream();
    CO_ASSERT_TRUE(in.has_value());
    h = co_await ReadFrameHeader(*raw);
    EXPECT_EQ(h->type, kTypeWindowUpdate);
    EXPECT_EQ(h->flags, kFlagACK);
    EXPECT_EQ(h->stream_id, 2u);
    EXPECT_EQ(h->length, kMaxWindow - kInitialStreamWindow);

    // Pings are answered with the same opaque value.
    co_await WriteFrame(*raw, kTypePing, kFlagSYN, 0, 0xabcdef);
    h = co_await ReadFrameHeader(*raw);
    EXPECT_EQ(h->type, kTypePing);
    EXPECT_EQ(h->flags, kFlagACK);
    EXPECT_EQ(h->length, 0xabcdefu);

    // Without a window grant from the peer, a write stops at the initial 256 KiB.
    auto data = testutil::Pattern(300 * 1024, 1);
    bool wrote = false;
    auto stream = *st;
    // The executor is bound first: a co_await beside a capturing lambda temporary
    // makes g++ 12 destroy the lambda twice.
    auto spawn_ex = co_await asio::this_coro::executor;
    asio::co_spawn(spawn_ex,
        [stream, &data, &wrote]() -> asio::awaitable<void> {
          auto d = std::span<const uint8_t>(data);
          auto w = co_await stream->Write(d);
          wrote = w.has_value();
        }, asio::detached);
    size_t got = 0;
    while (got < kInitialStreamWindow) {
      h = co_await ReadFrameHeader(*raw);
      CO_ASSERT_TRUE(h.has_value() && h->type == kTypeData && h->stream_id == 1);
      std::vector<uint8_t> payload(h->length);
      co_await ReadFull(*raw, payload);
      got += h->length;
    }
    EXPECT_EQ(got, kInitialStreamWindow);
    co_await testutil::Sleep(30ms);
    EXPECT_FALSE(wrote);
    co_await WriteFrame(*raw, kTypeWindowUpdate, kFlagACK, 1, 1 << 20);
    h = co_await ReadFrameHeader(*raw);
    EXPECT_EQ(h->length, 300u * 1024 - kInitialStreamWindow);
    while (!wrote) co_await testutil::Sleep(1ms);
    s->Close();
  });
}

// A reader that empties the stream while the rest of a large data frame is still on its way
// grants back only what it has read: the missing rest already counts against the window.
TEST(SessionWire, WindowUpdateMidFrameGrantsOnlyWhatWasRead) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto s = *Session::Client(p.a, TestConfig());
    auto raw = p.b;
    co_await WriteFrame(*raw, kTypeWindowUpdate, kFlagSYN, 2, 0);
    auto in = co_await s->AcceptStream();
    CO_ASSERT_TRUE(in.has_value());
    auto h = co_await ReadFrameHeader(*raw);  // ACK: the window is now kMaxWindow
    CO_ASSERT_TRUE(h.has_value());
    const uint32_t frame = 4u << 20, sent = frame - (512u << 10);
    auto body = testutil::Pattern(sent, 3);
    auto spawn_ex = co_await asio::this_coro::executor;
    asio::co_spawn(spawn_ex,
        [raw, &body, frame]() -> asio::awaitable<void> {
          auto b = std::span<const uint8_t>(body);
          co_await WriteFrame(*raw, kTypeData, 0, 2, frame, b);
        }, asio::detached);
    std::vector<uint8_t> got(sent);
    auto r = co_await ReadFull(**in, got);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(got == body);
    h = co_await ReadFrameHeader(*raw);
    CO_ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->type, kTypeWindowUpdate);
    EXPECT_EQ(h->stream_id, 2u);
    // The peer may have at most kMaxWindow unread in flight: the 512 KiB still owed count.
    EXPECT_GE(h->length, kMaxWindow / 2);
    EXPECT_LE(h->length, sent);
    s->Close();
  });
}

// Timers: an unanswered keep-alive ping and an unacknowledged open both end the session;
// a stream the peer never closes is reset.
TEST(SessionWire, Timers) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    {
      Config c = TestConfig();
      c.enable_keepalive = true;
      c.keepalive_interval = 40ms;
      c.connection_write_timeout = 60ms;
      auto p = co_await testutil::TcpPair();
      auto s = *Session::Client(p.a, c);
      auto st = co_await s->OpenStream();
      co_await WriteFrame(*p.b, kTypeWindowUpdate, kFlagACK, 1, 0);
      // The silent peer sees the SYN and then a ping, which it never answers.
      auto h = co_await ReadFrameHeader(*p.b);
      h = co_await ReadFrameHeader(*p.b);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->type, kTypePing);
      EXPECT_EQ(h->flags, kFlagSYN);
      vorlo::Error end;
      co_await testutil::ReadAll(**st, &end);  // ends when the session closes
      EXPECT_TRUE(vorlo::Is(end, vorlo::ErrEOF));
      EXPECT_TRUE(vorlo::Is(s->CloseError(), ErrKeepAliveTimeout));
    }
    {
      Config c = TestConfig();
      c.stream_open_timeout = 40ms;
      auto p = co_await testutil::TcpPair();
      auto s = *Session::Client(p.a, c);
      auto st = co_await s->OpenStream();
      CO_ASSERT_TRUE(st.has_value());
      while (!s->IsClosed()) co_await testutil::Sleep(5ms);
      EXPECT_TRUE(vorlo::Is(s->CloseError(), vorlo::ErrDeadlineExceeded)) << s->CloseError().Message();
    }
    {
      Config c = TestConfig();
      c.stream_close_timeout = 40ms;
      auto p = co_await testutil::TcpPair();
      auto s = *Session::Client(p.a, c);
      auto st = co_await s->OpenStream();
      co_await WriteFrame(*p.b, kTypeWindowUpdate, kFlagACK, 1, 0);
      auto h = co_await ReadFrameHeader(*p.b);  // SYN
      (*st)->Close();
      h = co_await ReadFrameHeader(*p.b);
      EXPECT_EQ(h->flags, kFlagFIN);
      auto t0 = Clock::now();
      h = co_await ReadFrameHeader(*p.b);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->flags, kFlagRST);
      EXPECT_EQ(h->stream_id, 1u);
      EXPECT_GE(Clock::now() - t0, 30ms);
      EXPECT_EQ(s->NumStreams(), 0u);
      s->Close();
    }
  });
}

struct BadInput {
  const char* name;
  std::vector<uint8_t> bytes;
  bool close_after;            // peer closes its side after sending
  vorlo::Error want_err;       // the session's end reason (none: the session must stay up)
  bool want_goaway_proto;      // the peer must receive a protocol-error go-away
};

std::vector<uint8_t> Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t len,
                           size_t payload = 0, uint8_t version = 0) {
  std::vector<uint8_t> f(kHeaderSize + payload, 0x5a);
  EncodeHeader(f.data(), type, flags, id, len);
  f[0] = version;
  return f;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionWire, BadInputGetsTheStandardReaction) {
  const uint32_t over = kMaxWindow + 1;
  std::vector<BadInput> cases = {
      {"wrong version", Frame(kTypePing, kFlagSYN, 0, 1, 0, 1), false, ErrInvalidVersion, true},
      {"unknown type", Frame(7, 0, 1, 0), false, ErrInvalidMsgType, true},
      {"window overrun", Cat(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0), Frame(kTypeData, 0, 1, over)),
       false, ErrRecvWindowExceeded, true},
      {"overrun of the initial window",
       Frame(kTypeData, kFlagSYN, 1, kInitialStreamWindow + 1), false, ErrRecvWindowExceeded, true},
      {"duplicate stream", Cat(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0),
                               Frame(kTypeWindowUpdate, kFlagSYN, 1, 0)),
       false, ErrDuplicateStream, true},
      {"stream id zero", Frame(kTypeWindowUpdate, kFlagSYN, 0, 0), false, ErrDuplicateStream, true},
      {"second FIN", Cat(Frame(kTypeWindowUpdate, kFlagSYN | kFlagFIN, 1, 0),
                         Frame(kTypeWindowUpdate, kFlagFIN, 1, 0)),
       false, ErrUnexpectedFlag, true},
      {"data for an unknown stream is drained", Frame(kTypeData, 0, 99, 5000, 5000), false, {}, false},
      {"window update for an unknown stream", Frame(kTypeWindowUpdate, kFlagFIN, 77, 9), false, {}, false},
      {"unknown go-away code", Frame(kTypeGoAway, 0, 0, 9), false, ErrUnexpectedGoAway, false},
      {"peer protocol error", Frame(kTypeGoAway, 0, 0, kGoAwayProtoErr), false,
       ErrRemoteProtocolError, false},
      {"truncated header", std::vector<uint8_t>{0, 2, 0}, true, vorlo::ErrUnexpectedEOF, false},
      {"truncated payload of a huge frame", Frame(kTypeData, 0, 5, 0xffffffffu, 100), true,
       vorlo::ErrUnexpectedEOF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto p = co_await testutil::TcpPair();
      auto s = *Session::Server(p.a, TestConfig());
      auto raw = p.b;
      std::span<const uint8_t> bytes(c.bytes);
      co_await raw->Write(bytes);
      if (c.close_after) raw->Close();
      if (!c.want_err) {
        // Still alive: a ping round trip works.
        co_await WriteFrame(*raw, kTypePing, kFlagSYN, 0, 42);
        auto h = co_await ReadFrameHeader(*raw);
        CO_ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->type, kTypePing);
        EXPECT_EQ(h->length, 42u);
        EXPECT_FALSE(s->IsClosed());
        s->Close();
        co_return;
      }
      bool saw_goaway = false;
      if (!c.close_after) {
        while (true) {
          auto h = co_await ReadFrameHeader(*raw);
          if (!h) break;
          if (h->type == kTypeGoAway && h->length == kGoAwayProtoErr) saw_goaway = true;
        }
      }
      while (!s->IsClosed()) co_await testutil::Sleep(1ms);
      EXPECT_EQ(saw_goaway, c.want_goaway_proto);
      EXPECT_TRUE(vorlo::Is(s->CloseError(), c.want_err)) << s->CloseError().Message();
    });
  }
}

}  // namespace
}  // namespace kiv::mux
