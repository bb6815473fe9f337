// The dev service's tunnel server, driven by a minimal client made of the engine library: login
// over TLS and yamux, proxy registration, work connections relaying real public TCP and HTTP
// traffic to local services, heartbeats, and the injected faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coro.h"
#include "harness.h"
#include "kiv/auth/auth.h"
#include "kiv/client/connection_manager.h"
#include "kiv/config/config.h"
#include "kiv/crypto/crypto.h"
#include "local_services.h"
#include "mini_client.h"
#include "util.h"

using namespace devtest;
using namespace std::chrono_literals;
using testsupport::RunCo;
namespace json = boost::json;

namespace {

// Fixed IDs, because the service's arguments, the handshake and the proxies' metas must all name
// the same tunnels.
constexpr const char* kEchoID = "22222222-3333-4444-8555-666666666666";
constexpr const char* kWebID = "22222222-3333-4444-8555-777777777777";
// Good for the HTTP handshake only. Login needs the client_token which the handshake returns, and
// is refused with this one.
constexpr const char* kSeedToken = "tunnel-test-token";

// Runs one dev service per test with a tcp tunnel "echo" and an http tunnel "web", both leading to
// local services in this process. A test calls Start first, because it fills in the addresses, the
// token and the ready-made NewProxy messages, and then runs its client coroutines on io_ through
// RunCo.
class DevServiceTunnel : public ::testing::Test {
 protected:
  // The ASSERTs in here only leave this function, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. The extra arguments go after the standard ones and
  // are mostly faults.
  void Start(std::vector<std::string> extra = {}) {
    echo_ = echo_service_.Addr();
    http_ = http_service_.Addr();
    std::vector<std::string> args = {
        "--user", "ann@example.com:pw", "--token", kSeedToken,
        "--tunnel", std::string("id=") + kEchoID + ",type=tcp,name=echo,local=" + echo_,
        "--tunnel", std::string("id=") + kWebID + ",type=http,name=web,subdomain=web,local=" + http_};
    args.insert(args.end(), extra.begin(), extra.end());
    svc_ = std::make_unique<DevService>(args);
    ASSERT_TRUE(svc_->ok()) << svc_->Log();
    Http h;
    // The handshake trades the seed token for what a client needs to go on: the tunnel server's
    // address, the token for Login, and each proxy's local address and assigned port.
    Response hs = h.PostJSON(svc_->api() + "/api/client/handshake",
                             std::string("{\"tunnels\":[\"") + kEchoID + "\",\"" + kWebID + "\"]}",
                             {std::string("Authorization: Bearer ") + kSeedToken});
    ASSERT_EQ(hs.status, 200) << hs.body;
    json::object a = hs.Json().as_object();
    server_addr_ = a.at("server_addr").as_string();
    token_ = a.at("client_token").as_string();
    const auto& p = a.at("proxies").as_array();
    // Read by position: the answer is expected to list the tunnels in the order of the request,
    // echo first and web second.
    echo_port_ = p[0].at("remote_port").as_int64();
    echo_addr_ = "127.0.0.1:" + std::to_string(echo_port_);
    echo_local_ = p[0].at("local_addr").as_string();
    web_local_ = p[1].at("local_addr").as_string();
    web_host_ = "web.localhost:" + svc_->vhost().substr(svc_->vhost().rfind(':') + 1);

    msg::NewProxy echo;
    echo.ProxyName = "echo";
    echo.ProxyType = "tcp";
    // The server checks this ID; a registration without it is refused with an error about metas.
    echo.Metas = {{"tunnel_id", kEchoID}};
    echo.RemotePort = echo_port_;
    // Kept as a msg::Message member so that coroutines can take it by reference without a
    // temporary.
    echo_np_ = echo;
    msg::NewProxy web;
    web.ProxyName = "web";
    web.ProxyType = "http";
    web.Metas = {{"tunnel_id", kWebID}};
    web.SubDomain = "web";
    web_np_ = web;
  }

  // Connects and logs in (with a previous run ID when given); the client serves work
  // connections for both proxies.
  asio::awaitable<std::unique_ptr<MiniClient>> LoggedIn(const std::string& run_id, int64_t pool_count = 1) {
    // On the heap because a MiniClient can be neither copied nor moved, and its Pump and Work
    // coroutines go on using its address after this function returns.
    auto c = std::make_unique<MiniClient>(io_);
    c->SetPoolCount(pool_count);
    Error err = co_await c->Connect(server_addr_);
    EXPECT_FALSE(err) << err.Message();
    auto resp = co_await c->Login(token_, run_id, no_key_, std::nullopt);
    // gtest evaluates the text after << only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    if (resp) {
      EXPECT_EQ(resp->Error, "");
    }
    // Setting these after Login is early enough: Work looks the proxy up only once StartWorkConn
    // has named it, and no proxy is registered yet.
    c->SetLocal("echo", echo_local_);
    c->SetLocal("web", web_local_);
    co_return c;
  }
  // Passes the member and not a literal, because the coroutine starts only when awaited and a
  // temporary string would be gone by then.
  asio::awaitable<std::unique_ptr<MiniClient>> LoggedIn() { return LoggedIn(no_run_); }

  // Sends NewProxy and returns the answer for it.
  static asio::awaitable<msg::NewProxyResp> Register(MiniClient& c, const msg::Message& np) {
    // Send and receive are paired by order alone, so registrations on one client must not overlap.
    // A missing answer or one of another type is turned into a NewProxyResp with Error set, which
    // lets callers check a single field.
    Error err = co_await c.Send(np);
    EXPECT_FALSE(err) << err.Message();
    auto m = co_await c.Next();
    if (!m) co_return msg::NewProxyResp{"", "", "no answer: " + m.error().Message()};
    auto* r = std::get_if<msg::NewProxyResp>(&*m);
    if (!r) co_return msg::NewProxyResp{"", "", "not a NewProxyResp"};
    co_return *r;
  }

  // Sends a message that gets no answer of its own, or a Ping, whose Pong is returned.
  static asio::awaitable<Result<msg::Message>> Exchange(MiniClient& c, const msg::Message& m) {
    Error err = co_await c.Send(m);
    if (err) co_return err;
    // Waits up to the default 5 s of Next. Requests for work connections do not get in the way,
    // since Pump takes them out before the inbox.
    co_return co_await c.Next();
  }

  asio::io_context io_;
  // The local services the tunnels publish; the HTTP one names the Host header it saw.
  testsupport::LocalService echo_service_{testsupport::LocalService::Kind::kEcho};
  testsupport::LocalService http_service_{[](const testsupport::SeenRequest& r) {
    std::string host;
    if (size_t h = r.head.find("\r\nHost: "); h != std::string::npos) {
      // 8 is the length of "\r\nHost: ", line break and blank included, so the copy starts at the
      // value and stops at the next line break.
      host = r.head.substr(h + 8, r.head.find("\r\n", h + 8) - h - 8);
    }
    // The text up to the first blank is the method, so a GET for web.localhost:8080 answers "local
    // service saw GET for web.localhost:8080". Tests can thus check that both passed through the
    // relay unchanged.
    const std::string body = "local service saw " + r.head.substr(0, r.head.find(' ')) + " for " + host;
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }};
  std::string echo_, http_;
  std::unique_ptr<DevService> svc_;
  std::string server_addr_, token_, echo_addr_, echo_local_, web_local_, web_host_;
  int64_t echo_port_ = 0;
  msg::Message echo_np_, web_np_;
  // Named empty values for Login's reference parameters, which are used across suspensions and so
  // must outlive the call.
  const std::string no_run_;
  const std::optional<std::string> no_key_;
};

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  // The timer suspends only this coroutine, so others on the same executor, such as Pump and Work,
  // go on meanwhile. A blocking sleep would hold up the very progress being waited for.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls pred every 10 ms for up to 10 s; the result of the last check.
template <class Pred>
asio::awaitable<bool> Until(Pred pred) {
  // Time spent inside pred comes on top of the pauses, which matters for predicates that make an
  // HTTP request.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) co_return true;
    co_await Pause(10ms);
  }
  co_return pred();
}

std::string RandomPayload(size_t n) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated. The bytes are
  // arbitrary binary, zeros and line breaks included, which would reveal a relay that treats data
  // as text.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

// Follows both kinds of tunnel from registration through real traffic to removal, then checks the
// service's log for the same events.
TEST_F(DevServiceTunnel, RelaysPublicTcpAndHttpThroughTheClient) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await LoggedIn();
    EXPECT_EQ(c->run_id().size(), 16u);

    msg::NewProxyResp tcp = co_await Register(*c, echo_np_);
    EXPECT_EQ(tcp.ProxyName, "echo");
    EXPECT_EQ(tcp.Error, "");
    // A tcp proxy reports just a colon and its port, while an http proxy, below, reports a full
    // URL.
    EXPECT_EQ(tcp.RemoteAddr, ":" + std::to_string(echo_port_));
    msg::NewProxyResp web = co_await Register(*c, web_np_);
    EXPECT_EQ(web.Error, "");
    EXPECT_EQ(web.RemoteAddr, "http://" + web_host_);

    // Bytes of a real public TCP connection go through the work connection and back.
    std::string payload = RandomPayload(300 * 1024);
    // 300 KiB is 307200 bytes, at least 19 reads of the helper's 16384-byte buffer, so the data
    // cannot pass in a single piece.
    std::string echoed = co_await TcpExchange(echo_addr_, payload, payload.size());
    // Compared inside EXPECT_TRUE, so a mismatch prints the two sizes and not the binary payload.
    EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " of " << payload.size() << " bytes";
    EXPECT_EQ(c->starts().size(), 1u);
    if (!c->starts().empty()) {
      EXPECT_EQ(c->starts()[0].ProxyName, "echo");
      EXPECT_EQ(c->starts()[0].SrcAddr, "127.0.0.1");
      // The visitor's port is picked by the system, so all that can be checked is that it was
      // filled in.
      EXPECT_NE(c->starts()[0].SrcPort, 0);
      EXPECT_EQ(c->starts()[0].DstPort, echo_port_);
    }

    // A real HTTP request through the vhost reaches the local service unchanged.
    std::string reply = co_await HttpGet(svc_->vhost(), web_host_);
    // rfind with position 0 can match only at the start, so a result of 0 means that the reply
    // begins with this text.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("local service saw GET for " + web_host_), std::string::npos) << reply;
    EXPECT_EQ(c->starts().back().ProxyName, "web");
    // One work connection asked for ahead at login, then a replacement per public connection.
    EXPECT_TRUE(co_await Until([&] { return c->work_requests() == 3; })) << c->work_requests();

    // Heartbeat.
    msg::Message ping = msg::Ping{};
    auto pong = co_await Exchange(*c, ping);
    EXPECT_TRUE(pong && std::holds_alternative<msg::Pong>(*pong));
    if (pong && std::holds_alternative<msg::Pong>(*pong)) {
      EXPECT_EQ(std::get<msg::Pong>(*pong).Error, "");
    }

    // The API and the dev endpoint see both proxies.
    Http h;
    // The server's own view: a single session holding the two proxies registered above.
    json::value state = h.Get(svc_->api() + "/dev/tunnel-server").Json();
    EXPECT_EQ(state.at("sessions").as_array().size(), 1u);
    EXPECT_EQ(state.at("sessions").as_array()[0].at("proxies").as_array().size(), 2u);

    // CloseProxy takes the public port down; nothing answers it.
    msg::Message close = msg::CloseProxy{"echo"};
    Error err = co_await c->Send(close);
    EXPECT_FALSE(err);
    // CloseProxy gets no answer, so running into the timeout is the expected result. The 300 ms
    // also give the server time to take the port down before the probe.
    auto probe = co_await c->Next(300ms);
    EXPECT_FALSE(probe.has_value());
    std::string x = "x";
    std::string after = co_await TcpExchange(echo_addr_, x, 1);
    // The connection must be refused outright; one that was accepted and then closed would return
    // an empty string.
    EXPECT_EQ(after.rfind("dial failed", 0), 0u) << after;
    c->Close();
  });
  std::string log = svc_->Log();
  EXPECT_NE(log.find("msg=\"client logged in\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"relay ended\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"proxy closed\""), std::string::npos) << log;
}

// Each row is refused for a different reason, and the error text must name that reason. The fault
// row has to come first, because the armed fault answers whichever login arrives first.
TEST_F(DevServiceTunnel, RefusesBadLogins) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "login-refuse,text=maintenance window"}));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    // A nullopt field takes Login's valid default, which keeps each row wrong in one respect. The
    // stale row, for example, sends now - 3600, one hour back, with a key computed for that same
    // time, so the key matches and the timestamp is what gets refused.
    struct Case {
      const char* name;
      std::string token;
      std::optional<std::string> key;
      std::optional<int64_t> ts;
      std::string error_part;
    } cases[] = {
        // The armed fault answers the first login, whatever it carries.
        {"fault", token_, std::nullopt, std::nullopt, "maintenance window"},
        {"wrong privilege key", token_, std::string(32, '0'), std::nullopt, "privilege key"},
        {"stale timestamp", token_, std::nullopt, now - 3600, "timestamp"},
        {"unknown client token", "vts_nope", std::nullopt, std::nullopt, "client_token"},
        {"client token instead of server token", kSeedToken, std::nullopt, std::nullopt, "client_token"},
    };
    for (const auto& c : cases) {
      // A new client per row, so that no case depends on the state a refused login leaves behind.
      MiniClient client(io_);
      Error err = co_await client.Connect(server_addr_);
      EXPECT_FALSE(err) << c.name;
      auto resp = co_await client.Login(c.token, no_run_, c.key, c.ts);
      // A refusal is still an answer: the result has a value, and the reason is in its Error
      // field.
      EXPECT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
      if (!resp) continue;
      EXPECT_NE(resp->Error.find(c.error_part), std::string::npos) << c.name << ": " << resp->Error;
      // A refused login is given no run ID, so there is nothing it could present later to take
      // over a session.
      EXPECT_EQ(resp->RunID, "") << c.name;
      client.Close();
    }
    // The fault was used up: a proper login now passes.
    auto ok = co_await LoggedIn();
    EXPECT_FALSE(ok->run_id().empty());
  });
}

// Sends registrations that each differ from the handshake in one field, and then shows that the
// refusals did not harm the session.
TEST_F(DevServiceTunnel, RefusesProxiesThatDoNotMatchTheHandshake) {
  // The fault names only the web proxy, so the echo rows below cannot use it up.
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "proxy-refuse,proxy=web,text=subdomain under review"}));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await LoggedIn();
    // Copies a good registration and lets the row change one field, so the rest of the message
    // stays valid.
    auto with = [&](const msg::Message& base, auto change) {
      auto np = std::get<msg::NewProxy>(base);
      change(np);
      return msg::Message(np);
    };
    // The order of the web rows matters. The wrong subdomain is refused for its own reason and
    // leaves the fault armed; the last row, a correct registration, then meets the fault.
    struct Case {
      const char* name;
      msg::Message np;
      std::string error_part;
    } cases[] = {
        {"unknown name", with(echo_np_, [](msg::NewProxy& p) { p.ProxyName = "db"; }), "not one of this client's tunnels"},
        {"wrong type", with(echo_np_, [](msg::NewProxy& p) { p.ProxyType = "http"; }), "must be of type tcp"},
        {"metas dropped", with(echo_np_, [](msg::NewProxy& p) { p.Metas.clear(); }), "metas"},
        {"other port", with(echo_np_, [](msg::NewProxy& p) { p.RemotePort = 1; }), "was not assigned"},
        {"other subdomain", with(web_np_, [](msg::NewProxy& p) { p.SubDomain = "blog"; }), "was not assigned"},
        {"fault", web_np_, "subdomain under review"},
    };
    for (const auto& tc : cases) {
      msg::NewProxyResp r = co_await Register(*c, tc.np);
      EXPECT_NE(r.Error.find(tc.error_part), std::string::npos) << tc.name << ": " << r.Error;
    }
    // The session goes on: the proper registrations pass, a second one of the same name does not.
    msg::NewProxyResp web = co_await Register(*c, web_np_);
    // The same message that the fault has just refused now passes, so the fault was good for one
    // use.
    EXPECT_EQ(web.Error, "");
    msg::NewProxyResp echo = co_await Register(*c, echo_np_);
    EXPECT_EQ(echo.Error, "");
    msg::NewProxyResp twice = co_await Register(*c, echo_np_);
    // A repeat within one session is told "already exists", whereas another session asking for the
    // same tunnel is told "in use".
    EXPECT_NE(twice.Error.find("already exists"), std::string::npos) << twice.Error;

    // Another client (another run) cannot take a tunnel that is in use.
    auto other = co_await LoggedIn();
    // The second client uses the same token but a run of its own, so the refusal rests on who
    // holds the tunnel and not on the token.
    msg::NewProxyResp taken = co_await Register(*other, echo_np_);
    EXPECT_NE(taken.Error.find("in use"), std::string::npos) << taken.Error;
  });
}

// Covers a client that reconnects while the server still holds its old session. The run ID is what
// links the two logins.
TEST_F(DevServiceTunnel, SameRunIDReplacesTheOldSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto first = co_await LoggedIn();
    msg::NewProxyResp r1 = co_await Register(*first, echo_np_);
    EXPECT_EQ(r1.Error, "");
    // A reconnect presents the previous run ID and keeps it; the stale session is dropped.
    std::string run = first->run_id();
    auto again = co_await LoggedIn(run);
    EXPECT_EQ(again->run_id(), run);
    // The old client sees its replacement as an error from Next, which Pump queued when the
    // control stream ended.
    auto ended = co_await first->Next(2s);
    EXPECT_FALSE(ended.has_value());
    msg::NewProxyResp r2 = co_await Register(*again, echo_np_);
    // This registration would be refused as in use if the dropped session still held the echo
    // tunnel.
    EXPECT_EQ(r2.Error, "");
    std::string data = "after reconnect";
    // Traffic must now come through the new session, since the old one is gone.
    std::string echoed = co_await TcpExchange(echo_addr_, data, data.size());
    EXPECT_EQ(echoed, data);
  });
}

// Tries three faults on one session, from the mildest to the one that ends it: an error in a Pong,
// an error in StartWorkConn, and the closing of the control stream.
TEST_F(DevServiceTunnel, InjectedControlFaults) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "pong-error,text=heartbeat rejected", "--fault",
                                 "workconn-error,text=no capacity"}));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await LoggedIn();
    msg::NewProxyResp r = co_await Register(*c, echo_np_);
    EXPECT_EQ(r.Error, "");

    msg::Message ping = msg::Ping{};
    auto pong = co_await Exchange(*c, ping);
    EXPECT_TRUE(pong && std::holds_alternative<msg::Pong>(*pong));
    if (pong && std::holds_alternative<msg::Pong>(*pong)) {
      // The injected error travels inside an ordinary Pong, and the session goes on, as the
      // relaying below shows.
      EXPECT_EQ(std::get<msg::Pong>(*pong).Error, "heartbeat rejected");
    }

    // StartWorkConn with an error: the public connection is closed without data.
    std::string data = "data";
    std::string refused = co_await TcpExchange(echo_addr_, data, data.size());
    // Empty, and not "dial failed": the public port accepts the connection and then closes it.
    EXPECT_EQ(refused, "");
    // The visitor can see its connection closed before the client has read StartWorkConn, so this
    // waits up to 100 times 10 ms, one second, for the record to appear.
    for (int i = 0; i < 100 && c->starts().empty(); ++i) co_await Pause(10ms);
    EXPECT_EQ(c->starts().size(), 1u);
    if (!c->starts().empty()) {
      EXPECT_EQ(c->starts()[0].Error, "no capacity");
    }
    // The next one goes through.
    std::string fine = co_await TcpExchange(echo_addr_, data, data.size());
    EXPECT_EQ(fine, data);

    // Closing the control stream on request ends the client's control stream.
    Http h;
    // Faults can also be armed while the service runs, which puts this one after the traffic
    // checks; given at the start, it could hit the session before them.
    EXPECT_EQ(h.PostJSON(svc_->api() + "/dev/faults", R"({"fault":"close-control"})").status, 200);
    auto ended = co_await c->Next(2s);
    EXPECT_FALSE(ended.has_value());
  });
  EXPECT_NE(svc_->Log().find("fault: closing the control stream"), std::string::npos) << svc_->Log();
}

TEST_F(DevServiceTunnel, WorkConnectionWithAForeignRunIDEndsTheSession) {
  // Without a pool, the first work connection is the one asked for the public connection below.
  ASSERT_NO_FATAL_FAILURE(Start({"--work-conn-pool", "0"}));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await LoggedIn();
    msg::NewProxyResp r = co_await Register(*c, echo_np_);
    EXPECT_EQ(r.Error, "");
    // Affects only what Work writes into NewWorkConn. It must be set before the public connection
    // below, as that is what makes the server ask for a work connection.
    c->SetWorkRunID("not-my-run");
    std::string data = "data";
    std::string foreign = co_await TcpExchange(echo_addr_, data, data.size());
    EXPECT_EQ(foreign, "");  // the public connection is closed, not left waiting
    auto ended = co_await c->Next(2s);
    // The wrong ID costs the client its whole session and not just the one work connection.
    EXPECT_FALSE(ended.has_value());
  });
  EXPECT_NE(svc_->Log().find("protocol violation: work connection with a wrong run ID"), std::string::npos)
      << svc_->Log();
}

// Follows the pool through its life: filled at login, drained by two visitors, refilled from held
// requests and ended with the session. Both sides are checked, waiting_works() on the client and
// ready_work_conns on the server, since either may lag behind the other.
TEST_F(DevServiceTunnel, KeepsWorkConnectionsReadyForPublicConnections) {
  ASSERT_NO_FATAL_FAILURE(Start({"--work-conn-pool", "2"}));
  auto ready_on_server = [&] {
    Http h;
    json::value state = h.Get(svc_->api() + "/dev/tunnel-server").Json();
    const auto& sessions = state.at("sessions").as_array();
    // -1 stands for no session at all, so it cannot be mistaken for an empty pool, which is 0.
    return sessions.empty() ? int64_t{-1} : sessions[0].at("ready_work_conns").as_int64();
  };
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // The client announces 3; the server's cap of 2 holds.
    auto c = co_await LoggedIn(no_run_, 3);
    msg::NewProxyResp r = co_await Register(*c, echo_np_);
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(co_await Until([&] { return c->waiting_works() == 2 && ready_on_server() == 2; }))
        << c->waiting_works() << " waiting, " << ready_on_server() << " ready";
    // The smaller number wins: 3 announced against a cap of 2 gives two requests.
    EXPECT_EQ(c->work_requests(), 2);

    // Public connections are served by the ready ones: no request is answered meanwhile.
    c->SetAnswerWorkRequests(false);
    // Two rounds for two pooled connections, which uses the pool up exactly.
    for (std::string data : {"first from the pool", "second from the pool"}) {
      std::string echoed = co_await TcpExchange(echo_addr_, data, data.size());
      EXPECT_EQ(echoed, data);
    }
    // Each asked for its replacement; once answered, the pool is full again.
    EXPECT_TRUE(co_await Until([&] { return c->work_requests() == 4; })) << c->work_requests();
    // The two requests at login and two replacements make 4, but the replacements are still held,
    // so nothing is ready.
    EXPECT_EQ(ready_on_server(), 0);
    // Releases the two held requests, and each opens a stream that refills the pool.
    c->SetAnswerWorkRequests(true);
    EXPECT_TRUE(co_await Until([&] { return c->waiting_works() == 2 && ready_on_server() == 2; }))
        << c->waiting_works() << " waiting, " << ready_on_server() << " ready";
    std::string data = "after the refill";
    std::string echoed = co_await TcpExchange(echo_addr_, data, data.size());
    EXPECT_EQ(echoed, data);
    // Two visitors from the first pool and one after the refill. Work connections still waiting
    // have no entry here, because Work records one only when StartWorkConn arrives.
    EXPECT_EQ(c->starts().size(), 3u);

    // The ready ones end with their session.
    EXPECT_TRUE(co_await Until([&] { return c->waiting_works() == 2; }));
    Http h;
    // By now the third visitor's replacement has joined the pool, so two work connections are
    // waiting when the control stream closes.
    EXPECT_EQ(h.PostJSON(svc_->api() + "/dev/faults", R"({"fault":"close-control"})").status, 200);
    auto ended = co_await c->Next(3s);
    EXPECT_FALSE(ended.has_value());
    EXPECT_TRUE(co_await Until([&] { return c->waiting_works() == 0; })) << c->waiting_works();
    // Both waiting streams end with a read error before any StartWorkConn, which Work counts here.
    EXPECT_EQ(c->unstarted_ends(), 2);
  });
}

// Covers a server that never answers a login, and one that drops a working session.
TEST_F(DevServiceTunnel, SessionAndSilenceFaults) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "login-silent"}));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    MiniClient silent(io_);
    // Shortens the wait from the default 5 s, since the timeout is certain to be reached here.
    silent.SetLoginTimeout(500ms);
    Error err = co_await silent.Connect(server_addr_);
    EXPECT_FALSE(err);
    auto none = co_await silent.Login(token_, no_run_, no_key_, std::nullopt);
    EXPECT_FALSE(none.has_value());  // never answered
    silent.Close();

    // The silent fault was spent on the first login, so this one is answered.
    auto c = co_await LoggedIn();
    msg::NewProxyResp r = co_await Register(*c, echo_np_);
    EXPECT_EQ(r.Error, "");
    // Armed once the proxy is registered, so the close cannot overtake the registration.
    Http h;
    EXPECT_EQ(h.PostJSON(svc_->api() + "/dev/faults", R"({"fault":"close-session"})").status, 200);
    auto ended = co_await c->Next(3s);
    EXPECT_FALSE(ended.has_value());
    std::string x = "x";
    std::string after = co_await TcpExchange(echo_addr_, x, 1);
    // The public port goes down along with the session that had registered it.
    EXPECT_EQ(after.rfind("dial failed", 0), 0u) << after;
  });
}

// Tells two failures apart: 404 for a subdomain that no tunnel has, 502 for a known tunnel without
// a client. The web tunnel is then followed from offline to online and back.
TEST_F(DevServiceTunnel, VhostAnswersForUnknownAndOfflineTunnels) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RunCo(io_, [&]() -> asio::awaitable<void> {
    std::string nobody = "nobody.localhost";
    std::string unknown = co_await HttpGet(svc_->vhost(), nobody);
    EXPECT_EQ(unknown.rfind("HTTP/1.1 404", 0), 0u) << unknown;
    std::string offline = co_await HttpGet(svc_->vhost(), web_host_);
    EXPECT_EQ(offline.rfind("HTTP/1.1 502", 0), 0u) << offline;

    // Logs in anew with its own HTTP client on each call and reads the second tunnel in the list,
    // which is web by the order of the arguments in Start.
    auto status = [&] {
      Http api;
      api.PostJSON(svc_->api() + "/api/auth/login", R"({"email":"ann@example.com","password":"pw"})");
      return std::string(api.Get(svc_->api() + "/api/tunnels").Json().as_array()[1].at("status").as_string());
    };
    EXPECT_EQ(status(), "offline");
    auto c = co_await LoggedIn();
    msg::NewProxyResp r = co_await Register(*c, web_np_);
    EXPECT_EQ(r.Error, "");
    // Registering the proxy is what this status reports; the relayed request below needs it too.
    EXPECT_EQ(status(), "online");
    std::string online = co_await HttpGet(svc_->vhost(), web_host_);
    EXPECT_EQ(online.rfind("HTTP/1.1 200", 0), 0u) << online;

    c->Close();
    // Wait until the server has noticed the session's end.
    for (int i = 0; i < 50 && status() != "offline"; ++i) {
      asio::steady_timer t(io_);
      t.expires_after(20ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    std::string gone = co_await HttpGet(svc_->vhost(), web_host_);
    EXPECT_EQ(gone.rfind("HTTP/1.1 502", 0), 0u) << gone;
  });
}

// Shows that changes made through the account's API reach sessions that are already open. Two
// sessions under different tokens are used, to check that each change hits just its own target.
TEST_F(DevServiceTunnel, DeletedTunnelsAndRevokedTokensReachLiveSessions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Http account;
  ASSERT_EQ(account.PostJSON(svc_->api() + "/api/auth/login",
                             R"({"email":"ann@example.com","password":"pw"})").status, 200);
  Response tok = account.PostJSON(svc_->api() + "/api/client-tokens", R"({"label":"laptop"})");
  ASSERT_EQ(tok.status, 201);
  // The ID is what names the token when it is revoked later; the secret is used only for the
  // handshake.
  std::string token_id(tok.Json().at("id").as_string());
  std::string secret(tok.Json().at("token").as_string());
  Http client;
  Response hs = client.PostJSON(svc_->api() + "/api/client/handshake",
                                std::string("{\"tunnels\":[\"") + kEchoID + "\"]}",
                                {"Authorization: Bearer " + secret});
  ASSERT_EQ(hs.status, 200);
  // This Login token comes from a handshake made with the new client token, which is how the
  // server can tie the laptop's session to it.
  std::string server_token(hs.Json().at("client_token").as_string());

  RunCo(io_, [&]() -> asio::awaitable<void> {
    // A session of the seeded token holds the web tunnel; one of the new token holds echo.
    auto seeded = co_await LoggedIn();
    msg::NewProxyResp w = co_await Register(*seeded, web_np_);
    EXPECT_EQ(w.Error, "");
    // This client is logged in by hand because LoggedIn() uses the seeded token.
    MiniClient laptop(io_);
    Error err = co_await laptop.Connect(server_addr_);
    EXPECT_FALSE(err);
    auto resp = co_await laptop.Login(server_token, no_run_, no_key_, std::nullopt);
    EXPECT_TRUE(resp && resp->Error.empty());
    laptop.SetLocal("echo", echo_local_);
    msg::NewProxyResp e = co_await Register(laptop, echo_np_);
    EXPECT_EQ(e.Error, "");
    std::string data = "before";
    std::string echoed = co_await TcpExchange(echo_addr_, data, data.size());
    // Proves that the laptop's session really works before it is revoked.
    EXPECT_EQ(echoed, data);

    // Deleting the web tunnel takes its route down; the session stays.
    EXPECT_EQ(account.Do("DELETE", svc_->api() + "/api/tunnels/" + kWebID).status, 204);
    std::string gone = co_await HttpGet(svc_->vhost(), web_host_);
    // 404 and not 502: a deleted tunnel is unknown to the vhost, not merely offline.
    EXPECT_EQ(gone.rfind("HTTP/1.1 404", 0), 0u) << gone;

    // Revoking the laptop's token ends the laptop's session and only that one.
    EXPECT_EQ(account.Do("DELETE", svc_->api() + "/api/client-tokens/" + token_id).status, 204);
    auto ended = co_await laptop.Next(2s);
    EXPECT_FALSE(ended.has_value());
    msg::Message ping = msg::Ping{};
    // The Pong proves two things: deleting the web tunnel did not end this session, and neither
    // did revoking the other token.
    auto pong = co_await Exchange(*seeded, ping);
    EXPECT_TRUE(pong && std::holds_alternative<msg::Pong>(*pong));
  });
}

// The engine's own connection manager (its dialer, TLS client settings and multiplexer settings)
// reaches the tunnel server, logs in and registers a proxy over the encrypted control stream.
TEST_F(DevServiceTunnel, EngineConnectionManagerLogsIn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ::unsetenv("http_proxy");
  kiv::config::ClientCommonConfig cfg;
  // The engine's configuration takes host and port as separate fields, so the address from the
  // handshake is split first.
  auto hp = kiv::SplitHostPortNumber(server_addr_);
  ASSERT_TRUE(hp);
  cfg.ServerAddr = hp->host;
  cfg.ServerPort = hp->port;
  cfg.Metadatas = {{"client_token", token_}};
  // Runs after the fields above are set and before the configuration is used.
  cfg.Complete();
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto cm = kiv::client::NewConnectionManager(vorlo::Context::Background(), cfg);
    auto opened = co_await cm->OpenConnection();
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    // Takes the place of the control stream that MiniClient::Connect opens by itself.
    auto control = co_await cm->Connect();
    EXPECT_TRUE(control.has_value());
    if (!control) co_return;
    msg::Login login;
    login.Version = "0.52.3";
    login.Os = "windows";
    login.Arch = "amd64";
    login.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    login.Metas = cfg.Metadatas;
    login.PoolCount = 1;
    auto setter = kiv::auth::NewAuthSetter(cfg.Auth);
    // The timestamp has to be in place before this call, since the privilege key is derived from
    // it, as MiniClient::Login also shows.
    EXPECT_FALSE(setter->SetLogin(login));
    msg::Message m = login;
    Error err = co_await msg::WriteMsg(**control, m);
    EXPECT_FALSE(err);
    msg::LoginResp resp;
    err = co_await msg::ReadMsgInto(**control, resp);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.Error, "");
    EXPECT_FALSE(resp.RunID.empty());

    // Login and its answer travel in plain, so the encryption is put on only now. The layering is
    // the same as in MiniClient::Login: the writer over the control stream and the reader over the
    // writer.
    auto writer = kiv::crypto::NewWriter(*control, cfg.Auth.Token);
    EXPECT_TRUE(writer.has_value());
    if (!writer) co_return;
    kiv::ConnPtr secure = kiv::crypto::NewReader(*writer, cfg.Auth.Token);
    err = co_await msg::WriteMsg(*secure, echo_np_);
    EXPECT_FALSE(err);
    // The server asks for the announced work connection ahead; that request may come first.
    auto answer = co_await msg::ReadMsg(*secure);
    while (answer && std::holds_alternative<msg::ReqWorkConn>(*answer)) answer = co_await msg::ReadMsg(*secure);
    // There is no Pump here, so the loop above drops requests for work connections without serving
    // them; this test needs only the answer to the registration.
    EXPECT_TRUE(answer && std::holds_alternative<msg::NewProxyResp>(*answer));
    if (answer && std::holds_alternative<msg::NewProxyResp>(*answer)) {
      EXPECT_EQ(std::get<msg::NewProxyResp>(*answer).Error, "");
    }
    (void)cm->Close();
  });
}
