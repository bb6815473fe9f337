// Proxy manager, wrappers and the tcp/http proxy object, in process with a recording transporter.
#include "kiv/client/proxy/proxy_manager.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../../net/co_test_util.h"
#include "coro.h"
#include "kiv/io/task.h"
#include "log_capture.h"
#include "wine.h"
#include "kiv/log/log.h"
#include "kiv/net/pipe_conn.h"
#include "kiv/net/tcp_conn.h"

namespace kiv::client::proxy {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RunCo;
using testsupport::Sleep;

// Records what the wrappers send; fails like a closed queue once `closed` is set.
class Recorder : public MessageTransporter {
 public:
  // A refused message is not recorded, so the counters below see accepted ones only. Nothing here
  // suspends, so a message is in `sent` by the time the awaiting sender goes on.
  asio::awaitable<Error> Send(msg::Message m) override {
    if (closed) co_return Error::New("send on closed queue");
    sent.push_back(std::move(m));
    co_return Error();
  }
  size_t NewProxies(const std::string& name) const {
    size_t n = 0;
    for (auto& m : sent) {
      if (auto* p = std::get_if<msg::NewProxy>(&m); p && p->ProxyName == name) ++n;
    }
    return n;
  }
  size_t CloseProxies(const std::string& name) const {
    size_t n = 0;
    for (auto& m : sent) {
      if (auto* p = std::get_if<msg::CloseProxy>(&m); p && p->ProxyName == name) ++n;
    }
    return n;
  }
  std::vector<msg::Message> sent;
  bool closed = false;
};

// Each call builds a new object, which lets the reload test compare equal records that are not the
// same pointer. The empty user passed to Complete adds no prefix, so the tests can look the proxy
// up by the plain `name`.
config::ProxyConfigurerPtr Tcp(const std::string& name, int64_t localPort, const std::string& ip = "127.0.0.1") {
  auto c = std::make_shared<config::TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->LocalIP = ip;
  c->LocalPort = localPort;
  c->Complete("");
  return c;
}
config::ProxyConfigurerPtr Http(const std::string& name, int64_t localPort) {
  auto c = std::make_shared<config::HTTPProxyConfig>();
  c->Name = name;
  c->Type = "http";
  c->LocalPort = localPort;
  c->SubDomain = name;
  c->Complete("");
  return c;
}

// Polls every 2 ms and sleeps in the coroutine, so the manager's own coroutines on the same
// io_context can run between checks. The predicate is tried before the deadline: one that is
// already true returns without suspending, and one that turns true during the last sleep still
// counts.
template <class F>
asio::awaitable<bool> Until(F pred, std::chrono::milliseconds limit = 2s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await Sleep(2ms);
  }
  co_return true;
}

// The check interval is small against the two delays, so a repeat follows its delay closely. 150
// ms lies below 250 ms, which is why the unanswered proxy is sent again before the refused one.
Timing Fast() {
  Timing t;
  t.statusCheckInterval = 10ms;
  t.waitResponseTimeout = 150ms;
  t.startErrorRetryDelay = 250ms;
  t.localConnectTimeout = 2s;
  return t;
}

// Returns an empty string for a name that is not in the status list and then leaves `err` and
// `remote` untouched, so a caller that reuses them may still hold the values of an earlier call.
std::string PhaseOf(const Manager& m, const std::string& name, std::string* err = nullptr,
                    std::string* remote = nullptr) {
  for (auto& s : m.GetAllProxyStatus()) {
    if (s.Name != name) continue;
    if (err) *err = s.Err;
    if (remote) *remote = s.RemoteAddr;
    return s.Phase;
  }
  return "";
}

struct Fixture {
  config::ClientCommonConfig cc;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ManagerPtr pm;
  Fixture() {
    cc.Complete();
    pm = NewManager(log::NewContext(vorlo::Context::Background(), std::make_shared<log::Logger>()),
                    cc, rec, Fast());
  }
};

// Takes `a` through refusal, a second registration and a successful start, while `b` never gets an
// answer and so shows the wait-response time-out alone.
TEST(ProxyManager, RegistersRetriesAndFollowsItsPhases) {
  asio::io_context io;
  LogCapture logs;
  Fixture f;
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<config::ProxyConfigurerPtr> list{Tcp("a", 1), Http("b", 2)};
    co_await f.pm->Reload(list);
    EXPECT_EQ(logs.Count("proxy added: [a b]"), 1u);
    // Sent right away, without waiting for the first interval.
    EXPECT_TRUE(co_await Until([&] { return f.rec->NewProxies("a") == 1 && f.rec->NewProxies("b") == 1; }));
    EXPECT_EQ(PhaseOf(*f.pm, "a"), "wait start");

    EXPECT_EQ(f.pm->StartProxy("zzz", ":1", "").Message(), "proxy [zzz] not found");
    // A non-empty third argument means the server refused: the text comes back as the error, and
    // the address is stored all the same.
    Error refused = f.pm->StartProxy("a", ":6000", "port taken");
    EXPECT_EQ(refused.Message(), "port taken");
    std::string err, remote;
    EXPECT_EQ(PhaseOf(*f.pm, "a", &err, &remote), "start error");
    EXPECT_EQ(err, "port taken");
    EXPECT_EQ(remote, ":6000");

    // b had no answer: sent again after the wait-response time-out; a is registered again after
    // the start-error delay, keeping the old text meanwhile.
    auto t0 = std::chrono::steady_clock::now();
    // 60 ms is several check intervals but less than either delay, so neither proxy may have been
    // sent again.
    co_await Sleep(60ms);
    if (std::chrono::steady_clock::now() - t0 < 140ms) {  // (a loaded machine may sleep longer)
      EXPECT_EQ(f.rec->NewProxies("b"), 1u);
      EXPECT_EQ(f.rec->NewProxies("a"), 1u);
    }
    EXPECT_TRUE(co_await Until([&] { return f.rec->NewProxies("b") == 2; }));
    // `b` was sent a little before t0 was taken, so part of its 150 ms had already passed; hence
    // the bound of 140. For `a` the delay starts at the refusal just above t0, so 245 allows 5 ms
    // of its 250.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    EXPECT_TRUE(co_await Until([&] { return f.rec->NewProxies("a") == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 245ms);
    EXPECT_EQ(PhaseOf(*f.pm, "a", &err), "wait start");
    EXPECT_EQ(err, "port taken");

    EXPECT_FALSE(f.pm->StartProxy("a", ":6001", ""));
    EXPECT_EQ(PhaseOf(*f.pm, "a", &err, &remote), "running");
    EXPECT_EQ(err, "");
    EXPECT_EQ(remote, ":6001");
    EXPECT_EQ(f.pm->StartProxy("a", ":6002", "").Message(),
              "status not wait start, ignore start message");
    PhaseOf(*f.pm, "a", &err, &remote);
    EXPECT_EQ(remote, ":6001");
    // Longer than both the 150 ms and the 250 ms delay, so a repeat under either rule would show
    // up in the count.
    co_await Sleep(300ms);
    EXPECT_EQ(f.rec->NewProxies("a"), 2u);  // a running proxy is not registered again

    co_await f.pm->Close();
    // A second Close must do nothing: the counts below stay at one withdrawal for each proxy.
    co_await f.pm->Close();
    EXPECT_EQ(f.rec->CloseProxies("a"), 1u);
    EXPECT_EQ(f.rec->CloseProxies("b"), 1u);
    EXPECT_TRUE(f.pm->GetAllProxyStatus().empty());
  });
}

TEST(ProxyManager, ReloadReplacesOnlyChangedProxies) {
  asio::io_context io;
  LogCapture logs;
  Fixture f;
  RunCo(io, [&]() -> asio::awaitable<void> {
    // Of two records with one name, the first one wins.
    std::vector<config::ProxyConfigurerPtr> first{Tcp("web", 80), Tcp("ssh", 22), Tcp("web", 81)};
    co_await f.pm->Reload(first);
    co_await Sleep(5ms);
    EXPECT_EQ(f.pm->GetAllProxyStatus().size(), 2u);
    for (auto& s : f.pm->GetAllProxyStatus()) {
      if (s.Name == "web") {
        EXPECT_EQ(s.Cfg->GetBaseConfig().LocalPort, 80);
      }
    }
    EXPECT_EQ(logs.Count("proxy added: [web ssh]"), 1u);
    // `ssh` is brought to running so that the equal reload has a state to lose: a replaced proxy
    // would be back in wait start.
    EXPECT_FALSE(f.pm->StartProxy("ssh", ":2222", ""));

    // Equal records (other objects): nothing happens.
    std::vector<config::ProxyConfigurerPtr> same{Tcp("web", 80), Tcp("ssh", 22)};
    size_t before = f.rec->sent.size();
    co_await f.pm->Reload(same);
    co_await Sleep(5ms);
    EXPECT_EQ(f.rec->sent.size(), before);
    EXPECT_EQ(logs.Count("proxy removed"), 0u);
    EXPECT_EQ(PhaseOf(*f.pm, "ssh"), "running");

    // One field changed: that proxy is withdrawn and registered anew; a dropped one is withdrawn.
    std::vector<config::ProxyConfigurerPtr> changed{Tcp("web", 80, "127.0.0.2")};
    // The withdrawals are checked with no pause after Reload, so they must be sent before it
    // returns; the new registration is checked only after the sleep. The removed names are
    // expected as [ssh web] although `web` was configured first, while the added list follows the
    // configuration.
    co_await f.pm->Reload(changed);
    EXPECT_EQ(logs.Count("proxy removed: [ssh web]"), 1u);
    EXPECT_EQ(logs.Count("proxy added: [web]"), 1u);
    EXPECT_EQ(f.rec->CloseProxies("web"), 1u);
    EXPECT_EQ(f.rec->CloseProxies("ssh"), 1u);
    co_await Sleep(5ms);
    EXPECT_EQ(f.rec->NewProxies("web"), 2u);
    EXPECT_EQ(PhaseOf(*f.pm, "web"), "wait start");
    EXPECT_EQ(PhaseOf(*f.pm, "ssh"), "");
    co_await f.pm->Close();
  });
}

// Only an end of stream as the very first result gives true; data or another error gives false.
// The read has no time limit of its own, so a connection that stays open keeps the caller waiting.
asio::awaitable<bool> ClosedByPeer(ConnPtr c) {
  std::vector<uint8_t> b(8);
  std::span<uint8_t> s(b);
  auto n = co_await c->ReadSome(s);
  co_return !n.has_value() && vorlo::Is(n.error(), vorlo::ErrEOF);
}

TEST(ProxyManager, WorkConnectionsOnlyReachRunningProxies) {
  asio::io_context io;
  LogCapture logs;
  Fixture f;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto local = *TcpListener::Listen(ex, "127.0.0.1:0");
    std::vector<config::ProxyConfigurerPtr> list{Tcp("up", local->Port()), Tcp("waiting", 9)};
    co_await f.pm->Reload(list);
    co_await Sleep(5ms);
    EXPECT_FALSE(f.pm->StartProxy("up", ":7000", ""));

    // `waiting` is configured but never started, `unknown` is not configured at all; in both cases
    // the manager has to close the connection it was given, or the server's end would wait for
    // data.
    for (const char* name : {"waiting", "unknown"}) {
      auto [mine, server] = NewPipe(ex);
      msg::StartWorkConn m;
      m.ProxyName = name;
      f.pm->HandleWorkConn(name, mine, m);
      EXPECT_TRUE(co_await ClosedByPeer(server)) << name;
    }

    // Running: relayed to the local service both ways; the public side closing closes the local.
    auto [mine, server] = NewPipe(ex);
    msg::StartWorkConn m;
    m.ProxyName = "up";
    f.pm->HandleWorkConn("up", mine, m);
    auto accepted = co_await local->Accept();
    CO_ASSERT_TRUE(accepted.has_value());
    std::string hello = "public says hi";
    std::span<const uint8_t> hs(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    co_await server->Write(hs);
    std::vector<uint8_t> got(hello.size());
    std::span<uint8_t> gs(got);
    auto r = co_await ReadFull(**accepted, gs);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(std::string(got.begin(), got.end()), hello);
    std::string reply = "local answers";
    std::span<const uint8_t> rs(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    co_await (*accepted)->Write(rs);
    std::vector<uint8_t> back(reply.size());
    std::span<uint8_t> bs(back);
    auto r2 = co_await ReadFull(*server, bs);
    EXPECT_TRUE(r2.has_value());
    EXPECT_EQ(std::string(back.begin(), back.end()), reply);
    server->Close();
    EXPECT_TRUE(co_await ClosedByPeer(*accepted));
    co_await Sleep(5ms);
    EXPECT_EQ(logs.Count("[up] join connections closed"), 1u);
    EXPECT_EQ(logs.Count("[up] start a new work connection, localAddr: "), 1u);
    co_await f.pm->Close();
  });
}

// Stopping the relays (the service ends) ends a relay even while it is blocked writing into a local
// service that never reads, and that service sees the connection reset: an orderly end would
// queue behind the data it does not read and never reach it.
TEST(ProxyManager, StoppedRelayEndsWhileItsLocalServiceNeverReads) {
  asio::io_context io;
  LogCapture logs;
  config::ClientCommonConfig cc;
  cc.Complete();
  // The relay runs as a task of this group, reached through the context, so the test can count it
  // with Running and end it with Stop.
  auto relays = std::make_shared<io::TaskGroup>(io.get_executor());
  auto ctx = WithRelayGroup(
      log::NewContext(vorlo::Context::Background(), std::make_shared<log::Logger>()), relays);
  auto pm = NewManager(ctx, cc, std::make_shared<Recorder>(), Fast());
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto local = *TcpListener::Listen(ex, "127.0.0.1:0");
    std::vector<config::ProxyConfigurerPtr> list{Tcp("sink", local->Port())};
    co_await pm->Reload(list);
    co_await Sleep(5ms);
    EXPECT_FALSE(pm->StartProxy("sink", ":7000", ""));
    auto [mine, server] = NewPipe(ex);
    msg::StartWorkConn m;
    pm->HandleWorkConn("sink", mine, m);
    auto accepted = co_await local->Accept();
    CO_ASSERT_TRUE(accepted.has_value());
    // The raw socket is needed to see how much is queued without reading it, which would let the
    // relay go on.
    auto& sock = std::dynamic_pointer_cast<TcpConn>(*accepted)->Socket();
    // Far more than the socket buffers hold; the relay runs on this thread, so a receive queue
    // that stays the same across many polls means it is blocked writing.
    std::vector<uint8_t> lots(32 << 20, 'x');
    std::span<const uint8_t> ls(lots);
    co_await server->Write(ls);
    int queued = -1, unchanged = 0;
    EXPECT_TRUE(co_await Until(
        [&] {
          boost::system::error_code ec;
          const int n = static_cast<int>(sock.available(ec));
          // Starts from -1, which no real count equals, and falls back to 0 at each change. 25
          // equal polls in a row at 2 ms each are about 50 ms of standstill; n > 0 keeps the time
          // before the first bytes from counting.
          unchanged = n == queued ? unchanged + 1 : 0;
          queued = n;
          return n > 0 && unchanged >= 25;
        },
        5s));
    EXPECT_EQ(relays->Running(), 1u);

    relays->Stop();
    EXPECT_TRUE(co_await Until([&] { return relays->Running() == 0; })) << "the relay ignored its stop";
    EXPECT_EQ(logs.Count("[sink] join connections closed"), 1u);
    // The service reads what had arrived and then finds the connection reset.
    std::vector<char> buf(1 << 20);
    // Non-blocking, so that the loop below keeps control of its time limit even when no data or
    // end arrives. It may hold the io_context's thread because the relay has already ended.
    sock.non_blocking(true);
    boost::system::error_code end;
    for (auto idle_until = std::chrono::steady_clock::now() + 2s;
         !end && std::chrono::steady_clock::now() < idle_until;) {
      boost::system::error_code ec;
      const size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
      } else if (ec) {
        end = ec;
      } else if (n > 0) {
        idle_until = std::chrono::steady_clock::now() + 2s;
      }
    }
    if (testsupport::UnderWine()) {
      // wine closes a socket in order even with a zero linger time: the service sees its end.
      EXPECT_TRUE(end == asio::error::connection_reset || end == asio::error::eof) << end.message();
    } else {
      EXPECT_EQ(end, asio::error::connection_reset) << end.message();
    }
    co_await pm->Close();
  });
}

TEST(ProxyManager, UnreachableLocalServiceLogsOnceAndClosesTheWorkConnection) {
  struct Case {
    std::string ip;
    std::string shown;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (auto& c : cases) {
    asio::io_context io;
    LogCapture logs;
    Fixture f;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      uint16_t port;
      {
        // Binding and closing again yields a port with no listener. An IPv6 address needs brackets
        // in front of the port here.
        auto l = *TcpListener::Listen(ex, c.ip == "::1" ? "[::1]:0" : "127.0.0.1:0");
        port = l->Port();
        l->Close();
      }
      std::vector<config::ProxyConfigurerPtr> list{Tcp("svc", port, c.ip)};
      co_await f.pm->Reload(list);
      co_await Sleep(5ms);
      EXPECT_FALSE(f.pm->StartProxy("svc", ":7000", ""));
      auto [mine, server] = NewPipe(ex);
      msg::StartWorkConn m;
      f.pm->HandleWorkConn("svc", mine, m);
      EXPECT_TRUE(co_await ClosedByPeer(server));
      // The address is shown without brackets of its own: port 5000 on ::1 gives [::1:5000].
      std::string line = "[svc] connect to local service [" + c.shown + ":" + std::to_string(port) + "] error: ";
      EXPECT_EQ(logs.Count(line), 1u) << logs.Text();
      EXPECT_EQ(logs.Count("[E]"), 1u);
      co_await f.pm->Close();
    });
  }
}

}  // namespace
}  // namespace kiv::client::proxy
