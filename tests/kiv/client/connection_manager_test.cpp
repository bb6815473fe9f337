#include "kiv/client/connection_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../testutil.h"
#include "child_process.h"
#include "coro.h"
#include "log_capture.h"
#include "ports.h"
#include "temp_dir.h"
#include "kiv/io/task.h"
#include "kiv/log/log.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"

namespace kiv::client {
namespace {

using namespace std::chrono_literals;
using testsupport::RunCo;

// A stand-in tunnel server: TLS with a self-signed certificate, then the server side of the
// multiplexed session; every accepted stream echoes.
struct FakeServer {
  std::shared_ptr<TcpListener> listener;
  std::vector<std::shared_ptr<mux::Session>> sessions;
  int accepted_tcp = 0;
  std::unique_ptr<io::TaskGroup> tasks;

  // Closes the listener and every session and waits for the server's tasks to end.
  asio::awaitable<void> Stop() {
    listener->Close();
    for (auto& s : sessions) s->Close();
    co_await tasks->Join();
  }
};

asio::awaitable<void> ServeSession(FakeServer* fs, std::shared_ptr<mux::Session> s) {
  while (true) {
    auto st = co_await s->AcceptStream();
    if (!st) co_return;
    mux::StreamPtr stream = *st;
    fs->tasks->Spawn("echo", [stream]() { return kivtest::EchoConn(stream); });
  }
}

asio::awaitable<void> ServerLoop(FakeServer* fs) {
  static const TlsIdentity id = *GenerateSelfSigned("tunnel.example");
  while (true) {
    auto c = co_await fs->listener->Accept();
    if (!c) co_return;
    fs->accepted_tcp++;
    auto tls = NewTlsServerConn(*c, id);
    if (!tls) continue;
    auto s = *mux::Session::Server(*tls, mux::DefaultConfig());
    fs->sessions.push_back(s);
    fs->tasks->Spawn("session", [fs, s]() { return ServeSession(fs, s); });
  }
}

void StartServer(asio::any_io_executor ex, FakeServer& fs, const std::string& bind = "127.0.0.1:0") {
  fs.listener = *TcpListener::Listen(ex, bind);
  fs.tasks = std::make_unique<io::TaskGroup>(ex);
  fs.tasks->Spawn("accept", [&fs]() { return ServerLoop(&fs); });
}

config::ClientCommonConfig Cfg(const std::string& addr, uint16_t port, std::string proxy = "") {
  config::ClientCommonConfig c;
  c.ServerAddr = addr;
  c.ServerPort = port;
  c.Transport.ProxyURL = std::move(proxy);
  c.Transport.DialServerTimeout = 2;
  c.Complete();
  return c;
}

TEST(ConnectionManager, OpensOneSessionAndHandsOutStreams) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    FakeServer fs;
    StartServer(co_await asio::this_coro::executor, fs);
    auto cfg = Cfg("127.0.0.1", fs.listener->Port());
    auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
    EXPECT_EQ(cm->MuxConfig().max_stream_window_size, 6u * 1024 * 1024);
    EXPECT_EQ(cm->MuxConfig().keepalive_interval, std::chrono::seconds(60));
    auto r = co_await cm->OpenConnection();
    CO_ASSERT_TRUE(r.has_value());
    auto a = co_await cm->Connect();
    auto b = co_await cm->Connect();
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(std::dynamic_pointer_cast<mux::Stream>(*a)->StreamID(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<mux::Stream>(*b)->StreamID(), 3u);
    EXPECT_TRUE(co_await kivtest::EchoRoundTrip(**b, "work"));
    EXPECT_TRUE(co_await kivtest::EchoRoundTrip(**a, "control"));
    EXPECT_EQ(fs.accepted_tcp, 1);
    EXPECT_EQ((*a)->RemoteAddr(), fs.listener->Addr());
    // Close ends the session and every stream; later opens fail with the session error.
    EXPECT_TRUE(cm->Close().has_value());
    EXPECT_TRUE(cm->Close().has_value());
    std::vector<uint8_t> buf(4);
    auto bs = std::span<uint8_t>(buf);
    auto n = co_await (*a)->ReadSome(bs);
    EXPECT_TRUE(vorlo::Is(n.error(), vorlo::ErrEOF));
    auto c = co_await cm->Connect();
    EXPECT_TRUE(vorlo::Is(c.error(), mux::ErrSessionShutdown));
    co_await fs.Stop();
  });
}

TEST(ConnectionManager, CloseBeforeOpenAndRacingConnect) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeServer fs;
    StartServer(ex, fs);
    auto cfg = Cfg("127.0.0.1", fs.listener->Port());
    {
      auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
      EXPECT_TRUE(cm->Close().has_value());
      EXPECT_TRUE(cm->Close().has_value());
      // Opening after Close leaves nothing running.
      auto r = co_await cm->OpenConnection();
      EXPECT_TRUE(vorlo::Is(r.error(), mux::ErrSessionShutdown));
    }
    auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
    auto r = co_await cm->OpenConnection();
    CO_ASSERT_TRUE(r.has_value());
    auto before = co_await cm->Connect();
    CO_ASSERT_TRUE(before.has_value());
    // Connects in flight from many tasks when Close comes: each fails with the session error,
    // and the stream opened earlier ends.
    int failed = 0, done = 0;
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(ex, [cm, &failed, &done]() -> asio::awaitable<void> {
        auto c = co_await cm->Connect();
        if (!c) {
          EXPECT_TRUE(vorlo::Is(c.error(), mux::ErrSessionShutdown)) << c.error().Message();
          ++failed;
        }
        ++done;
      }, asio::detached);
    }
    EXPECT_TRUE(cm->Close().has_value());
    while (done < 20) co_await testsupport::Sleep(1ms);
    EXPECT_EQ(failed, 20);
    std::vector<uint8_t> buf(4);
    auto bs = std::span<uint8_t>(buf);
    auto n = co_await (*before)->ReadSome(bs);
    EXPECT_TRUE(vorlo::Is(n.error(), vorlo::ErrEOF));
    co_await fs.Stop();
  });
}

// Proxy URLs: an unparsable one fails before any connection (and says so in the log); a
// scheme that is no proxy type fails; a bare host:port is taken as a scheme and ignored.
TEST(ConnectionManager, ProxyURLHandling) {
  testsupport::LogCapture logs;
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    FakeServer fs;
    StartServer(co_await asio::this_coro::executor, fs);
    auto port = fs.listener->Port();
    {
      auto cfg = Cfg("127.0.0.1", port, "127.0.0.1:3128");
      auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
      auto r = co_await cm->OpenConnection();
      EXPECT_EQ(r.error().Message(), "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon");
      EXPECT_NE(logs.Text().find("[E] "), std::string::npos);
      EXPECT_NE(logs.Text().find("fail to parse proxy url"), std::string::npos);
    }
    {
      auto cfg = Cfg("127.0.0.1", port, "https://127.0.0.1:3128");
      auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
      auto r = co_await cm->OpenConnection();
      EXPECT_EQ(r.error().Message(), "ProxyType must be http or socks5 or ntlm, not [https]");
    }
    EXPECT_EQ(fs.accepted_tcp, 0);
    {
      auto cfg = Cfg("127.0.0.1", port, "proxyhost:3128");
      auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
      auto r = co_await cm->OpenConnection();
      CO_ASSERT_TRUE(r.has_value());
      auto c = co_await cm->Connect();
      CO_ASSERT_TRUE(c.has_value());
      EXPECT_TRUE(co_await kivtest::EchoRoundTrip(**c, "direct"));
      (void)cm->Close();
    }
    co_await fs.Stop();
  });
}

TEST(ConnectionManager, ThroughTinyproxyToTheServer) {
  testsupport::TempDir tmp("vorlo-cm");
  const std::string& dir = tmp.path;
  const uint16_t pport = testsupport::FreePort();
  std::ofstream(dir + "/tp.conf") << "Port " << pport << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                  << "Allow 127.0.0.1\nBasicAuth user pass1\nLogLevel Critical\n";
  testsupport::ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tp.conf"});
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 300; ++i) {
      auto c = co_await DialTcp(ex, "127.0.0.1:" + std::to_string(pport));
      if (c) {
        (*c)->Close();
        break;
      }
      co_await testsupport::Sleep(10ms);
    }
    FakeServer fs;
    StartServer(ex, fs);
    auto cfg = Cfg("127.0.0.1", fs.listener->Port(), "http://user:pass%31@127.0.0.1:" + std::to_string(pport));
    auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
    auto r = co_await cm->OpenConnection();
    CO_ASSERT_TRUE(r.has_value());
    auto c = co_await cm->Connect();
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await kivtest::EchoRoundTrip(**c, "via proxy"));
    (void)cm->Close();
    co_await fs.Stop();
  });
}

TEST(ConnectionManager, Ipv6ServerAddress) {
  {
    asio::io_context probe;
    if (!TcpListener::Listen(probe.get_executor(), "[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  }
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    FakeServer fs;
    StartServer(co_await asio::this_coro::executor, fs, "[::1]:0");
    auto cfg = Cfg("::1", fs.listener->Port());
    auto cm = NewConnectionManager(vorlo::Context::Background(), cfg);
    auto r = co_await cm->OpenConnection();
    CO_ASSERT_TRUE(r.has_value());
    auto c = co_await cm->Connect();
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await kivtest::EchoRoundTrip(**c, "v6"));
    EXPECT_EQ((*c)->RemoteAddr(), fs.listener->Addr());
    (void)cm->Close();
    co_await fs.Stop();
  });
}

}  // namespace
}  // namespace kiv::client
