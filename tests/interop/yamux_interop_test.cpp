// Our yamux session against the real Go yamux library, over loopback TCP and TLS, in both roles.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../kiv/mux/mux_test_util.h"
#include "child_process.h"
#include "kiv/client/service.h"
#include "kiv/mux/session.h"
#include "kiv/net/tls_conn.h"

namespace kiv::mux {
namespace {

using namespace std::chrono_literals;
using testutil::RunCo;

struct Mode {
  bool tls;
  bool we_are_client;
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.tls ? "Tls" : "Tcp") + (info.param.we_are_client ? "Client" : "Server");
}

Config OurConfig() {
  Config c;
  c.max_stream_window_size = kiv::client::kTunnelStreamWindow;
  c.keepalive_interval = 60s;
  return c;
}

// A running Go peer and our session connected to it.
struct Link {
  std::unique_ptr<testsupport::ChildProcess> peer;
  std::shared_ptr<Session> session;
};

asio::awaitable<Link> Connect(Mode m, Config cfg = OurConfig(), std::vector<std::string> extra = {}) {
  auto ex = co_await asio::this_coro::executor;
  Link link;
  std::vector<std::string> argv = {testsupport::BuildDir() + "/tests/interop/yamux_peer",
                                   "-keepalive", "50ms"};
  if (m.tls) argv.push_back("-tls");
  argv.insert(argv.end(), extra.begin(), extra.end());
  ConnPtr conn;
  if (m.we_are_client) {
    argv.push_back("-mode=server");
    link.peer = std::make_unique<testsupport::ChildProcess>(argv);
    auto line = link.peer->ReadLine();
    EXPECT_TRUE(line && line->rfind("listening ", 0) == 0);
    if (!line) co_return link;
    auto c = co_await DialTcp(ex, line->substr(10));
    EXPECT_TRUE(c.has_value());
    conn = *c;
    if (m.tls) conn = *NewTlsClientConn(conn, TlsClientOptions{"localhost"});
    link.session = *Session::Client(conn, cfg);
  } else {
    auto l = *TcpListener::Listen(ex, "127.0.0.1:0");
    argv.push_back("-mode=client");
    argv.push_back("-connect=" + l->Addr());
    link.peer = std::make_unique<testsupport::ChildProcess>(argv);
    auto c = co_await l->Accept();
    EXPECT_TRUE(c.has_value());
    conn = *c;
    if (m.tls) {
      static const TlsIdentity id = *GenerateSelfSigned("localhost");
      conn = *NewTlsServerConn(conn, id);
    }
    link.session = *Session::Server(conn, cfg);
  }
  co_return link;
}

asio::awaitable<StreamPtr> Command(Session& s, std::vector<uint8_t> cmd) {
  auto st = co_await s.OpenStream();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  if (!st) co_return nullptr;
  std::span<const uint8_t> c(cmd);
  auto w = co_await (*st)->Write(c);
  EXPECT_TRUE(w.has_value());
  co_return *st;
}

asio::awaitable<std::string> ReadText(Conn& c) {
  auto all = co_await testutil::ReadAll(c);
  co_return std::string(all.begin(), all.end());
}

void Put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 7; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

template <class F>
void Spawn(asio::any_io_executor ex, F f) {
  asio::co_spawn(ex, std::move(f), asio::detached);
}

// Echoes every stream the peer opens (until it half-closes), then closes it.
void ServeEcho(std::shared_ptr<Session> s) {
  Spawn(s->GetExecutor(), [s]() -> asio::awaitable<void> {
    while (true) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      auto stream = *st;
      Spawn(s->GetExecutor(), [stream]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 * 1024);
        while (true) {
          auto n = co_await stream->ReadSome(buf);
          if (!n) break;
          auto part = std::span<const uint8_t>(buf.data(), *n);
          if (!(co_await stream->Write(part))) co_return;
        }
        stream->Close();
      });
    }
  });
}

class YamuxInterop : public testing::TestWithParam<Mode> {};

// Many concurrent echo streams we open, several carrying more than the maximum window.
TEST_P(YamuxInterop, ConcurrentEchoStreams) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto link = co_await Connect(GetParam());
    CO_ASSERT_TRUE(link.session != nullptr);
    constexpr int kStreams = 40;
    int done = 0, good = 0;
    for (int i = 0; i < kStreams; ++i) {
      size_t size = i < 4 ? 9 * 1024 * 1024 : 20000 + 997 * size_t(i);
      std::vector<uint8_t> c_e{'E'};
      auto st = co_await Command(*link.session, c_e);
      CO_ASSERT_TRUE(st != nullptr);
      auto data = std::make_shared<std::vector<uint8_t>>(testutil::Pattern(size, i));
      Spawn(ex, [st, data]() -> asio::awaitable<void> {
        auto d = std::span<const uint8_t>(*data);
        auto w = co_await st->Write(d);
        EXPECT_TRUE(w.has_value()) << w.error().Message();
        st->CloseWrite();
      });
      Spawn(ex, [st, data, &done, &good]() -> asio::awaitable<void> {
        auto back = co_await testutil::ReadAll(*st);
        if (testutil::Sha256Hex(back) == testutil::Sha256Hex(*data)) ++good;
        st->Close();
        ++done;
      });
    }
    while (done < kStreams) co_await testutil::Sleep(5ms);
    EXPECT_EQ(good, kStreams);
    for (int i = 0; i < 200 && link.session->NumStreams() > 0; ++i) co_await testutil::Sleep(5ms);
    EXPECT_EQ(link.session->NumStreams(), 0u);
    // The peer's keep-alive pings (every 50 ms) were answered: the session is still up.
    EXPECT_FALSE(link.session->IsClosed());
    // Over TLS, both ends agree on the cheapest suite per byte for this machine.
    if (GetParam().tls) {
      EXPECT_EQ(TlsCipherName(link.session->UnderlyingConn()),
                TlsHasAesInstructions() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
    }
    link.session->Close();
  });
}

// The peer opens streams to us and pushes more than the maximum window each way.
TEST_P(YamuxInterop, PeerOpenedBulkStreams) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto link = co_await Connect(GetParam());
    CO_ASSERT_TRUE(link.session != nullptr);
    ServeEcho(link.session);
    std::vector<uint8_t> cmd = {'O'};
    Put32(cmd, 8);
    Put64(cmd, 8 * 1024 * 1024);
    auto st = co_await Command(*link.session, cmd);
    CO_ASSERT_TRUE(st != nullptr);
    auto txt1 = co_await ReadText(*st);
    EXPECT_EQ(txt1, "ok 8/8\n");
    link.session->Close();
  });
}

// Half-close both ways: our FIN ends the peer's reads while it can still answer; the peer's FIN
// ends our reads while we can still write.
TEST_P(YamuxInterop, HalfClose) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto link = co_await Connect(GetParam());
    CO_ASSERT_TRUE(link.session != nullptr);
    auto data = testutil::Pattern(7 * 1024 * 1024 + 3, 77);
    std::vector<uint8_t> c_s{'S'};
    auto st = co_await Command(*link.session, c_s);
    auto d = std::span<const uint8_t>(data);
    auto wr = co_await st->Write(d);
    EXPECT_TRUE(wr.has_value());
    st->CloseWrite();
    auto txt2 = co_await ReadText(*st);
    EXPECT_EQ(txt2,
              testutil::Sha256Hex(data) + " " + std::to_string(data.size()) + "\n");

    std::vector<uint8_t> cmd = {'G'};
    Put64(cmd, 7 * 1024 * 1024);
    Put32(cmd, 5);
    auto g = co_await Command(*link.session, cmd);
    vorlo::Error end;
    auto got = co_await testutil::ReadAll(*g, &end);
    EXPECT_TRUE(vorlo::Is(end, vorlo::ErrEOF));
    EXPECT_EQ(testutil::Sha256Hex(got), testutil::Sha256Hex(testutil::Pattern(7 * 1024 * 1024, 5)));
    std::vector<uint8_t> tail = {'x'};
    auto ts = std::span<const uint8_t>(tail);
    auto w = co_await g->Write(ts);
    EXPECT_TRUE(w.has_value());
    g->Close();
    for (int i = 0; i < 200 && link.session->NumStreams() > 0; ++i) co_await testutil::Sleep(5ms);
    EXPECT_EQ(link.session->NumStreams(), 0u);
    link.session->Close();
  });
}

// Resets both ways: ours ends the peer's read with "connection reset"; the peer resets a
// stream it has no backlog room for.
TEST_P(YamuxInterop, Reset) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> extra = {"-backlog=1"};
    auto cfg = OurConfig();
    auto link = co_await Connect(GetParam(), cfg, extra);
    CO_ASSERT_TRUE(link.session != nullptr);
    std::vector<uint8_t> c_x{'X'};
    auto x = co_await Command(*link.session, c_x);
    co_await testutil::Sleep(20ms);
    x->Reset();
    auto report = co_await link.session->AcceptStream();
    CO_ASSERT_TRUE(report.has_value());
    auto txt3 = co_await ReadText(**report);
    EXPECT_EQ(txt3, "seen: connection reset");

    std::vector<uint8_t> cmd = {'B'};
    Put32(cmd, 500);
    auto b = co_await Command(*link.session, cmd);
    auto txt4 = co_await ReadText(*b);
    EXPECT_EQ(txt4, "ok\n");
    std::vector<uint8_t> c_w{'W'};
    auto s1 = co_await Command(*link.session, c_w);  // accepted, then the peer pauses
    co_await testutil::Sleep(50ms);
    auto s2 = co_await Command(*link.session, c_w);  // waits in the peer's backlog
    auto o3 = co_await link.session->OpenStream();  // no room: reset
    CO_ASSERT_TRUE(o3.has_value());
    auto s3 = *o3;
    std::vector<uint8_t> buf(4);
    auto bs = std::span<uint8_t>(buf);
    auto n = co_await s3->ReadSome(bs);
    EXPECT_TRUE(vorlo::Is(n.error(), ErrConnectionReset)) << n.error().Message();
    link.session->Close();
  });
}

TEST_P(YamuxInterop, GoAwayBothWays) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    {
      auto link = co_await Connect(GetParam());
      CO_ASSERT_TRUE(link.session != nullptr);
      std::vector<uint8_t> c_a{'A'};
      auto a = co_await Command(*link.session, c_a);
      auto txt5 = co_await ReadText(*a);
      EXPECT_EQ(txt5, "ok\n");
      auto st = co_await link.session->OpenStream();
      EXPECT_TRUE(vorlo::Is(st.error(), ErrRemoteGoAway)) << st.error().Message();
      link.session->Close();
    }
    {
      auto link = co_await Connect(GetParam());
      CO_ASSERT_TRUE(link.session != nullptr);
      auto q = co_await link.session->OpenStream();
      auto r = co_await link.session->GoAway();
      EXPECT_TRUE(r.has_value());
      std::vector<uint8_t> cmd = {'Q'};
      auto cs = std::span<const uint8_t>(cmd);
      auto wr = co_await (*q)->Write(cs);
      EXPECT_TRUE(wr.has_value());
      auto txt6 = co_await ReadText(**q);
      EXPECT_EQ(txt6, "open: remote end is not accepting connections\n");
      link.session->Close();
    }
  });
}

// A peer that goes silent: our keep-alive ping goes unanswered and the session closes.
TEST_P(YamuxInterop, SilentPeerEndsSessionByKeepAlive) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    Config c = OurConfig();
    c.keepalive_interval = 100ms;
    c.connection_write_timeout = 300ms;
    auto link = co_await Connect(GetParam(), c);
    CO_ASSERT_TRUE(link.session != nullptr);
    std::vector<uint8_t> c_w{'W'};
    auto w = co_await Command(*link.session, c_w);
    std::vector<uint8_t> some = {1, 2, 3};
    auto ss = std::span<const uint8_t>(some);
    auto wr = co_await w->Write(ss);
    EXPECT_TRUE(wr.has_value());
    co_await testutil::Sleep(300ms);  // pings answered while the peer runs
    EXPECT_FALSE(link.session->IsClosed());
    std::vector<uint8_t> c_z{'Z'};
    auto z = co_await Command(*link.session, c_z);
    auto txt7 = co_await ReadText(*z);
    EXPECT_EQ(txt7.substr(0, 3), "ok\n");
    vorlo::Error end;
    auto rest = co_await testutil::ReadAll(*w, &end);
    (void)rest;
    EXPECT_TRUE(vorlo::Is(end, vorlo::ErrEOF)) << end.Message();
    EXPECT_TRUE(vorlo::Is(link.session->CloseError(), ErrKeepAliveTimeout))
        << link.session->CloseError().Message();
    link.peer->Kill();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, YamuxInterop,
                         testing::Values(Mode{false, true}, Mode{false, false}, Mode{true, true},
                                         Mode{true, false}),
                         ModeName);

}  // namespace
}  // namespace kiv::mux
