#include "kiv/mux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>
#include <stdexcept>

#include "kiv/log/log.h"
#include "kiv/net/pipe_conn.h"
#include "mux_test_util.h"

namespace kiv::mux {
namespace {

using namespace std::chrono_literals;
using testutil::ConnPair;
using testutil::RunCo;
using testutil::Spawn;

Config FastConfig() {
  Config c;
  c.enable_keepalive = false;
  c.max_stream_window_size = 1024 * 1024;
  return c;
}

struct Sessions {
  std::shared_ptr<Session> client, server;
};

asio::awaitable<Sessions> MakeSessions(Config cc = FastConfig(), Config sc = FastConfig()) {
  auto p = co_await testutil::TcpPair();
  auto c = Session::Client(p.a, cc);
  auto s = Session::Server(p.b, sc);
  Sessions out;  // named: a braced temporary in co_return is destroyed twice by g++ 12
  out.client = *c;
  out.server = *s;
  co_return out;
}

// A connection whose reads throw, as a broken layer below might; everything else goes through.
class ThrowingReads : public testutil::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> /*buf*/) override {
    co_await testutil::Sleep(1ms);
    throw std::runtime_error("broken layer");
  }
};

// The session's loops are tasks of its own: Close ends them all (the session is freed once nobody
// else holds it), and a loop that throws ends the session and is reported once, by name.
TEST(Session, LoopsEndWithTheSession) {
  asio::io_context io;
  std::ostringstream logs;
  log::SetOutputForTesting(&logs);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::weak_ptr<Session> client, server;
    {
      Config cfg = FastConfig();
      cfg.enable_keepalive = true;
      auto ss = co_await MakeSessions(cfg, cfg);
      client = ss.client;
      server = ss.server;
      ss.client->Close();
      ss.server->Close();
    }
    for (int i = 0; i < 2000 && !(client.expired() && server.expired()); ++i) co_await testutil::Sleep(1ms);
    EXPECT_TRUE(client.expired());
    EXPECT_TRUE(server.expired());

    auto ex = co_await asio::this_coro::executor;
    auto pipe = NewPipe(ex);
    auto broken = Session::Client(std::make_shared<ThrowingReads>(pipe.first), FastConfig());
    CO_ASSERT_TRUE(broken.has_value());
    auto s = *broken;
    for (int i = 0; i < 2000 && !s->IsClosed(); ++i) co_await testutil::Sleep(1ms);
    EXPECT_TRUE(s->IsClosed());
    EXPECT_NE(s->CloseError().Message().find("broken layer"), std::string::npos) << s->CloseError().Message();
    auto st = co_await s->OpenStream();
    EXPECT_FALSE(st.has_value());
  });
  log::SetOutputForTesting(nullptr);
  const std::string out = logs.str();
  const std::string line = "task [mux receive] ended by an exception: broken layer";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

TEST(Session, ConfigValidation) {
  Config c;
  EXPECT_TRUE(VerifyConfig(c).has_value());
  c.accept_backlog = 0;
  EXPECT_EQ(VerifyConfig(c).error().Message(), "backlog must be positive");
  c = Config{};
  c.max_stream_window_size = 1000;
  EXPECT_FALSE(VerifyConfig(c).has_value());
}

// Many streams each way, each moving more than the maximum window in both directions.
TEST(Session, ConcurrentBulkStreamsBothWays) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ss = co_await MakeSessions();
    constexpr int kStreams = 8;
    constexpr size_t kSize = 3 * 1024 * 1024;  // > 1 MiB window
    // Echo server: every accepted stream is echoed back, then half-closed.
    auto server = ss.server;
    Spawn(ex, [server]() -> asio::awaitable<void> {
      while (true) {
        auto st = co_await server->AcceptStream();
        if (!st) co_return;
        auto s = *st;
        Spawn(s->GetExecutor(), [s]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(50000);
          while (true) {
            auto n = co_await s->ReadSome(buf);
            if (!n) break;
            auto part = std::span<const uint8_t>(buf.data(), *n);
            auto w = co_await s->Write(part);
            if (!w) co_return;
          }
          s->Close();
        });
      }
    });
    int done = 0;
    std::vector<std::string> want(kStreams), got(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await ss.client->OpenStream();
      CO_ASSERT_TRUE(st.has_value());
      auto s = *st;
      EXPECT_EQ(s->StreamID(), uint32_t(1 + 2 * i));
      auto data = std::make_shared<std::vector<uint8_t>>(testutil::Pattern(kSize, i));
      want[i] = testutil::Sha256Hex(*data);
      Spawn(ex, [s, data]() -> asio::awaitable<void> {
        auto d = std::span<const uint8_t>(*data);
        auto w = co_await s->Write(d);
        EXPECT_TRUE(w.has_value());
        s->CloseWrite();
      });
      Spawn(ex, [s, i, &got, &done]() -> asio::awaitable<void> {
        auto back = co_await testutil::ReadAll(*s);
        got[i] = testutil::Sha256Hex(back);
        s->Close();
        ++done;
      });
    }
    while (done < kStreams) co_await testutil::Sleep(5ms);
    EXPECT_EQ(got, want);
    // Both FINs seen on both sides: nothing left in the stream tables.
    for (int i = 0; i < 100 && (ss.client->NumStreams() || ss.server->NumStreams()); ++i) {
      co_await testutil::Sleep(5ms);
    }
    EXPECT_EQ(ss.client->NumStreams(), 0u);
    EXPECT_EQ(ss.server->NumStreams(), 0u);
    ss.client->Close();
    ss.server->Close();
  });
}

// A link that moves but slowly: every write waits `delay` before it goes through. Close cuts a
// waiting write short.
class SlowWrites : public testutil::ForwardingConn {
 public:
  SlowWrites(ConnPtr inner, Clock::duration delay)
      : ForwardingConn(std::move(inner)), delay_(delay), timer_(inner_->GetExecutor()) {}
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> data) override {
    timer_.expires_after(delay_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return vorlo::ErrClosed;
    co_return co_await inner_->Write(data);
  }
  void Close() override {
    closed_ = true;
    timer_.cancel();
    inner_->Close();
  }

 private:
  Clock::duration delay_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

// The connection write time-out is about a connection that takes nothing: many streams sharing a
// slow but moving link all get through, although the last of them waits far longer than the
// time-out for its turn; a link that takes nothing fails the write once the time-out has passed.
TEST(Session, WriteTimeOutCountsFromTheConnectionsLastProgress) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Config c = FastConfig();
    c.connection_write_timeout = 500ms;
    {
      // 12 streams x 256 KiB leave in about 12 batches, 100 ms apart: the last one waits > 1 s.
      auto p = co_await testutil::TcpPair();
      auto client = *Session::Client(std::make_shared<SlowWrites>(p.a, 100ms), c);
      auto server = *Session::Server(p.b, c);
      constexpr int kStreams = 12;
      constexpr size_t kSize = 256 * 1024;
      int accepted = 0, written = 0, failed = 0;
      size_t received = 0;
      Spawn(ex, [server, &accepted, &received]() -> asio::awaitable<void> {
        while (true) {
          auto st = co_await server->AcceptStream();
          if (!st) co_return;
          ++accepted;
          auto s = *st;
          Spawn(s->GetExecutor(), [s, &received]() -> asio::awaitable<void> {
            auto all = co_await testutil::ReadAll(*s);
            received += all.size();
          });
        }
      });
      auto data = std::make_shared<std::vector<uint8_t>>(testutil::Pattern(kSize, 7));
      std::vector<StreamPtr> streams;
      for (int i = 0; i < kStreams; ++i) {
        auto st = co_await client->OpenStream();
        CO_ASSERT_TRUE(st.has_value());
        streams.push_back(*st);
      }
      // Every write is queued at once.
      for (auto& s : streams) {
        Spawn(ex, [s, data, &written, &failed]() -> asio::awaitable<void> {
          auto d = std::span<const uint8_t>(*data);
          auto w = co_await s->Write(d);
          if (w) {
            ++written;
          } else {
            ++failed;
            ADD_FAILURE() << w.error().Message();
          }
          s->CloseWrite();
        });
      }
      while (written + failed < kStreams) co_await testutil::Sleep(5ms);
      EXPECT_EQ(written, kStreams);
      for (int i = 0; i < 400 && received < kStreams * kSize; ++i) co_await testutil::Sleep(5ms);
      EXPECT_EQ(received, kStreams * kSize);
      EXPECT_EQ(accepted, kStreams);
      client->Close();
      server->Close();
    }
    {
      // A link that takes nothing: the write fails with the time-out (the open may already).
      auto p = co_await testutil::TcpPair();
      auto client = *Session::Client(std::make_shared<SlowWrites>(p.a, std::chrono::hours(1)), c);
      const auto t0 = Clock::now();
      vorlo::Error err;
      auto st = co_await client->OpenStream();
      if (!st) {
        err = st.error();
      } else {
        auto bytes = testutil::Pattern(1000, 1);
        auto d = std::span<const uint8_t>(bytes);
        auto w = co_await (*st)->Write(d);
        if (!w) err = w.error();
      }
      EXPECT_TRUE(vorlo::Is(err, ErrConnectionWriteTimeout)) << err.Message();
      EXPECT_GE(Clock::now() - t0, 500ms);
      client->Close();
      p.b->Close();
    }
  });
}

// A stream whose reader never reads holds only its own window: streams opened meanwhile, in
// either direction, carry more than a window each way, and the stalled writer stays stalled.
TEST(Session, StreamThatIsNeverReadHoldsUpOnlyItself) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ss = co_await MakeSessions();
    const uint32_t window = FastConfig().max_stream_window_size;
    auto opened = co_await ss.client->OpenStream();
    CO_ASSERT_TRUE(opened.has_value());
    auto stalled = *opened;
    auto big = std::make_shared<std::vector<uint8_t>>(testutil::Pattern(3 * window, 7));
    bool stalled_write_ended = false;
    Spawn(ex, [stalled, big, &stalled_write_ended]() -> asio::awaitable<void> {
      auto d = std::span<const uint8_t>(*big);
      (void)co_await stalled->Write(d);
      stalled_write_ended = true;
    });
    auto never_read = co_await ss.server->AcceptStream();
    CO_ASSERT_TRUE(never_read.has_value());
    for (int i = 0; i < 2000 && (*never_read)->Buffered() < window; ++i) co_await testutil::Sleep(1ms);
    EXPECT_EQ((*never_read)->Buffered(), window);
    EXPECT_EQ(stalled->SendWindow(), 0u);

    // An echo over a stream opened by each side, while the stalled stream stays full.
    for (auto [opener, acceptor] : {std::pair{ss.client, ss.server}, std::pair{ss.server, ss.client}}) {
      auto st = co_await opener->OpenStream();
      CO_ASSERT_TRUE(st.has_value());
      auto out = *st;
      Spawn(ex, [acceptor]() -> asio::awaitable<void> {
        auto in = co_await acceptor->AcceptStream();
        if (!in) co_return;
        auto back = co_await testutil::ReadAll(**in);
        auto b = std::span<const uint8_t>(back);
        (void)co_await (*in)->Write(b);
        (*in)->Close();
      });
      auto payload = testutil::Pattern(2 * window + 123, 9);
      auto p = std::span<const uint8_t>(payload);
      auto w = co_await out->Write(p);
      EXPECT_TRUE(w.has_value());
      out->CloseWrite();
      auto echoed = co_await testutil::ReadAll(*out);
      EXPECT_EQ(testutil::Sha256Hex(echoed), testutil::Sha256Hex(payload));
      out->Close();
    }
    EXPECT_FALSE(stalled_write_ended);
    EXPECT_EQ((*never_read)->Buffered(), window);
    ss.client->Close();
    ss.server->Close();
  });
}

TEST(Session, ServerOpensEvenStreams) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ss = co_await MakeSessions();
    auto a = co_await ss.server->OpenStream();
    auto b = co_await ss.server->OpenStream();
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ((*a)->StreamID(), 2u);
    EXPECT_EQ((*b)->StreamID(), 4u);
    const uint8_t msg[] = {'h', 'i'};
    auto w = co_await (*b)->Write(msg);
    EXPECT_TRUE(w.has_value());
    auto x = co_await ss.client->AcceptStream();
    auto y = co_await ss.client->AcceptStream();
    CO_ASSERT_TRUE(x.has_value() && y.has_value());
    EXPECT_EQ((*y)->StreamID(), 4u);
    uint8_t buf[8];
    auto n = co_await (*y)->ReadSome(buf);
    EXPECT_EQ(*n, 2u);
    ss.client->Close();
    ss.server->Close();
  });
}

TEST(Session, ResetAndCloseSemantics) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ss = co_await MakeSessions();
    auto st = co_await ss.client->OpenStream();
    const uint8_t msg[] = {1, 2, 3};
    auto w = co_await (*st)->Write(msg);
    auto peer = co_await ss.server->AcceptStream();
    CO_ASSERT_TRUE(peer.has_value());
    uint8_t buf[8];
    auto n = co_await (*peer)->ReadSome(buf);
    EXPECT_EQ(*n, 3u);
    (*st)->Reset();
    n = co_await (*peer)->ReadSome(buf);
    EXPECT_TRUE(vorlo::Is(n.error(), ErrConnectionReset)) << n.error().Message();
    w = co_await (*peer)->Write(msg);
    EXPECT_TRUE(vorlo::Is(w.error(), ErrConnectionReset));
    w = co_await (*st)->Write(msg);
    EXPECT_TRUE(vorlo::Is(w.error(), ErrConnectionReset));
    // Full close: local reads and writes fail at once.
    auto st2 = co_await ss.client->OpenStream();
    (*st2)->Close();
    (*st2)->Close();
    n = co_await (*st2)->ReadSome(buf);
    EXPECT_TRUE(vorlo::Is(n.error(), ErrStreamClosed));
    w = co_await (*st2)->Write(msg);
    EXPECT_TRUE(vorlo::Is(w.error(), ErrStreamClosed));
    ss.client->Close();
    ss.server->Close();
  });
}

// Closing the session ends every stream: buffered data is still read, then end of stream.
TEST(Session, ShutdownEndsStreamsAfterBufferedData) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ss = co_await MakeSessions();
    auto st = co_await ss.client->OpenStream();
    const uint8_t msg[] = {9, 8, 7, 6};
    auto w = co_await (*st)->Write(msg);
    auto peer = co_await ss.server->AcceptStream();
    CO_ASSERT_TRUE(peer.has_value());
    while (ss.server->NumStreams() == 0) co_await testutil::Sleep(1ms);
    co_await testutil::Sleep(20ms);  // the data is buffered on the server side
    ss.server->Close();
    ss.server->Close();
    EXPECT_TRUE(vorlo::Is(ss.server->CloseError(), ErrSessionShutdown));
    vorlo::Error end;
    auto got = co_await testutil::ReadAll(**peer, &end);
    EXPECT_EQ(got.size(), 4u);
    EXPECT_TRUE(vorlo::Is(end, vorlo::ErrEOF));
    w = co_await (*peer)->Write(msg);
    EXPECT_FALSE(w.has_value());
    auto o = co_await ss.server->OpenStream();
    EXPECT_TRUE(vorlo::Is(o.error(), ErrSessionShutdown));
    auto a = co_await ss.server->AcceptStream();
    EXPECT_TRUE(vorlo::Is(a.error(), ErrSessionShutdown));
    // The client sees the connection end: its stream reads end too.
    auto cend = co_await testutil::ReadAll(**st, &end);
    EXPECT_TRUE(vorlo::Is(end, vorlo::ErrEOF));
    EXPECT_TRUE(ss.client->IsClosed());
  });
}

TEST(Session, GoAwayRefusesNewStreams) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ss = co_await MakeSessions();
    auto r = co_await ss.server->GoAway();
    EXPECT_TRUE(r.has_value());
    for (int i = 0; i < 100; ++i) {
      auto st = co_await ss.client->OpenStream();
      if (!st) {
        EXPECT_EQ(st.error().Message(), "remote end is not accepting connections");
        break;
      }
      // Opened before the go-away arrived: the server resets it.
      uint8_t b[1];
      auto n = co_await (*st)->ReadSome(b);
      EXPECT_TRUE(vorlo::Is(n.error(), ErrConnectionReset));
      co_await testutil::Sleep(2ms);
    }
    auto st = co_await ss.client->OpenStream();
    EXPECT_TRUE(vorlo::Is(st.error(), ErrRemoteGoAway));
    // The session itself stays up: the other direction still works.
    auto ping = co_await ss.client->Ping();
    EXPECT_TRUE(ping.has_value());
    ss.client->Close();
    ss.server->Close();
  });
}

TEST(Session, StreamReadDeadline) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ss = co_await MakeSessions();
    auto st = co_await ss.client->OpenStream();
    (*st)->SetReadDeadline(Clock::now() + 30ms);
    uint8_t b[4];
    auto n = co_await (*st)->ReadSome(b);
    EXPECT_TRUE(vorlo::Is(n.error(), vorlo::ErrDeadlineExceeded));
    (*st)->SetReadDeadline(std::nullopt);
    auto peer = co_await ss.server->AcceptStream();
    const uint8_t msg[] = {5};
    auto w = co_await (*peer)->Write(msg);
    n = co_await (*st)->ReadSome(b);
    EXPECT_EQ(n.value_or(0), 1u);
    ss.client->Close();
    ss.server->Close();
  });
}

// Waiting for readability reads nothing and waits while there is nothing to read; it ends on
// data, the peer's FIN or RST, the session's end and the read deadline, and the read that follows
// says which. After a local Close it fails like a read.
TEST(Session, StreamWaitReadableWakesOnDataEndsAndDeadline) {
  enum class Event { kData, kFin, kRst, kSessionClose, kDeadline, kLocalClose };
  struct Case {
    const char* name;
    Event event;
    vorlo::Error waitErr;  // none: the wait succeeds
    vorlo::Error readErr;  // none: the read returns the one byte sent
  } cases[] = {
      {"data", Event::kData, {}, {}},
      {"peer FIN", Event::kFin, {}, vorlo::ErrEOF},
      {"peer RST", Event::kRst, {}, ErrConnectionReset},
      {"session closed", Event::kSessionClose, {}, vorlo::ErrEOF},
      {"read deadline", Event::kDeadline, vorlo::ErrDeadlineExceeded, vorlo::ErrDeadlineExceeded},
      {"local close", Event::kLocalClose, ErrStreamClosed, ErrStreamClosed},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto ss = co_await MakeSessions();
      auto st = co_await ss.client->OpenStream();
      CO_ASSERT_TRUE(st.has_value());
      auto peer = co_await ss.server->AcceptStream();
      CO_ASSERT_TRUE(peer.has_value());
      auto mine = *st;
      std::optional<vorlo::Result<void>> waited;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [mine, &waited]() -> asio::awaitable<void> {
            waited = co_await mine->WaitReadable();
          }, asio::detached);
      co_await testutil::Sleep(10ms);
      EXPECT_FALSE(waited.has_value()) << c.name << ": the wait ended with nothing to read";
      const uint8_t one[] = {7};
      switch (c.event) {
        case Event::kData: (void)co_await (*peer)->Write(one); break;
        case Event::kFin: (*peer)->CloseWrite(); break;
        case Event::kRst: (*peer)->Reset(); break;
        case Event::kSessionClose: ss.client->Close(); break;
        case Event::kDeadline: mine->SetReadDeadline(Clock::now() + 10ms); break;
        case Event::kLocalClose: mine->Close(); break;
      }
      for (int i = 0; i < 2000 && !waited; ++i) co_await testutil::Sleep(1ms);
      EXPECT_TRUE(waited.has_value()) << c.name;
      if (!waited) co_return;
      if (c.waitErr) {
        EXPECT_TRUE(vorlo::Is(waited->error(), c.waitErr)) << c.name << ": " << waited->error().Message();
      } else {
        EXPECT_TRUE(waited->has_value()) << c.name << ": " << waited->error().Message();
      }
      uint8_t b[4];
      auto n = co_await mine->ReadSome(b);
      if (c.readErr) {
        EXPECT_TRUE(vorlo::Is(n.error(), c.readErr)) << c.name << ": " << n.error().Message();
      } else {
        EXPECT_EQ(n.value_or(0), 1u) << c.name;
      }
      ss.client->Close();
      ss.server->Close();
    });
  }
}

// Opens beyond the backlog wait for an acknowledgement; inbound streams beyond it are reset.
TEST(Session, Backlogs) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Config small = FastConfig();
    small.accept_backlog = 2;
    {
      auto ss = co_await MakeSessions(small, FastConfig());
      for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE((co_await ss.client->OpenStream()).has_value());
      bool third_opened = false;
      auto client = ss.client;
      Spawn(ex, [client, &third_opened]() -> asio::awaitable<void> {
        auto st = co_await client->OpenStream();  // two opens are unacknowledged: waits
        EXPECT_TRUE(st.has_value());
        third_opened = true;
      });
      co_await testutil::Sleep(50ms);
      EXPECT_FALSE(third_opened);
      auto a = co_await ss.server->AcceptStream();  // its ACK frees a slot
      CO_ASSERT_TRUE(a.has_value());
      while (!third_opened) co_await testutil::Sleep(2ms);
      ss.client->Close();
      ss.server->Close();
    }
    {
      auto ss = co_await MakeSessions(FastConfig(), small);
      std::vector<StreamPtr> st;
      for (int i = 0; i < 3; ++i) st.push_back(*co_await ss.client->OpenStream());
      uint8_t b[1];
      auto n = co_await st[2]->ReadSome(b);
      EXPECT_TRUE(vorlo::Is(n.error(), ErrConnectionReset)) << n.error().Message();
      auto a = co_await ss.server->AcceptStream();
      CO_ASSERT_TRUE(a.has_value());
      EXPECT_EQ((*a)->StreamID(), 1u);
      ss.client->Close();
      ss.server->Close();
    }
  });
}

}  // namespace
}  // namespace kiv::mux
