// The background process in process: control endpoint, Status transitions, clean-up, and the
// client side (control, status). The handshake and the tunnel run are stand-ins.
#include "vorlo/agent/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent_testutil.h"
#include "eventually.h"
#include "base/http_client.h"

using namespace agenttest;
using testsupport::Eventually;

namespace {

// A loopback TCP listener that accepts nothing itself (the system queue does).
struct Listener {
  // A value of -1 means closed.
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back the
    // number it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Resetting fd lets a test close early: the destructor then does nothing, instead of closing a
  // descriptor number that may since have been reused.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Listener() { Close(); }
};

// Builds a handshake reply with the given number of proxies, named web0, web1 and so on, all
// pointing at the same local address. Only a count of one is a usable plan for serve.
runner::HandshakeResponse plan(int proxies, const std::string& local) {
  runner::HandshakeResponse r;
  r.ServerAddr = "127.0.0.1:7000";
  for (int i = 0; i < proxies; i++) {
    runner::ProxyCfg p;
    p.Name = "web" + std::to_string(i);
    p.Type = "http";
    p.PublicURL = "http://web.example.test";
    p.LocalAddr = local;
    r.Proxies.push_back(p);
  }
  return r;
}

class ServeTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    profile_ = writeProfile(kID, "tok-secret-1");
    env_.timing.errorLinger = 10s;  // tests end the linger with a stop unless they shorten it
    // Short periods keep the tests quick: a change in the local service shows after about 20 ms,
    // and a silent client is dropped after about 200 ms.
    env_.timing.probePeriod = 20ms;
    env_.timing.controlHeaderTimeout = 200ms;
    // Called on the serve thread. The seen values are read by a test only once the state is
    // connected, which comes after the handshake has returned. The single proxy points at local_,
    // so the probe finds a live port.
    env_.handshake = [this](
                         const std::string&, const std::string& token,
                         const std::vector<std::string>& ids) -> Result<runner::HandshakeResponse> {
      seenToken_ = token;
      seenIDs_ = ids;
      return plan(1, "127.0.0.1:" + std::to_string(local_.port));
    };
    // Reports not ready and then ready, then holds the tunnel open until the context ends.
    // Returning success after that makes a stop or a cancel count as a normal end.
    env_.runTunnel = [](const Context& ctx, const runner::HandshakeResponse&,
                        runner::ReadyCallback ready) -> Result<void> {
      ready(false);
      ready(true);
      ctx.Wait();
      return {};
    };
  }
  // The serve thread uses members of this fixture, so it must finish before the base class cleans
  // up. served_ is not valid if the test never started serve or has already taken its result with
  // get().
  void TearDown() override {
    ctx_.Cancel();
    if (served_.valid()) served_.wait();
    AgentTest::TearDown();
  }

  void startServe() {
    const Env env = realEnv(env_);
    served_ =
        std::async(std::launch::async, [this, env] { return serve(ctx_, dir_, profile_, env); });
    // The runtime file carries the address and secret of the control endpoint, so requests are
    // possible once it exists. The state may still be connecting then, which is why tests wait for
    // the state separately.
    ASSERT_TRUE(Eventually([&] { return fs::exists(runtimePath(dir_, kID)); }));
  }
  // Goes through the client side of the agent, so it yields a status even when no process runs,
  // with the state stopped.
  Status now() { return status(dir_, profile_, realEnv(env_)); }
  // Valid only while serve runs, because the file is removed when it ends.
  runtimeState runtime() {
    runtimeState rs;
    EXPECT_TRUE(readJSON(runtimePath(dir_, kID), rs).has_value());
    return rs;
  }
  // Sends any method, path and Authorization value, which control() would not allow. An empty auth
  // leaves the header out. Proxy settings of the environment are ignored so that the loopback
  // address is reached directly.
  HttpResponse request(const std::string& method, const std::string& path,
                       const std::string& auth) {
    HttpClient client(HttpClientOptions{.timeout = 5s, .proxy_from_environment = false});
    HttpHeaders headers;
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    auto r = client.Do(Context::Background(),
                       HttpRequest{method, "http://" + runtime().address + path, headers, ""});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(HttpResponse{});
  }

  Profile profile_;
  Listener local_;
  Context ctx_ = Context::Background().WithCancel();
  std::future<Result<void>> served_;
  std::string seenToken_;
  std::vector<std::string> seenIDs_;
};

TEST_F(ServeTest, ControlEndpointServesItsSecretOnlyAndStopsTheRun) {
  startServe();
  // The tunnel state and the local probe change independently, so both must be waited for before
  // the exact status text is compared.
  ASSERT_TRUE(Eventually([&] { return now().state == "connected" && now().local_reachable; }));
  EXPECT_EQ(seenToken_, "tok-secret-1");
  EXPECT_EQ(seenIDs_, std::vector<std::string>{kID});
  const runtimeState rs = runtime();
  EXPECT_TRUE(rs.address.starts_with("127.0.0.1:"));
  EXPECT_EQ(rs.secret.size(), 52u);
  EXPECT_EQ(modeOf(runtimePath(dir_, kID)), 0600u);

  const std::string good = "Bearer " + rs.secret;
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body;
  };
  // Authorization is checked before routing: an unknown path without the secret gives 401 and only
  // with it 404. The scheme is case-sensitive and the secret must match in full, so dropping its
  // first character is enough to fail.
  const Case cases[] = {
      {"GET", "/status", "", 401, ""},
      {"GET", "/status", "Bearer wrong", 401, ""},
      {"GET", "/status", "bearer " + rs.secret, 401, ""},
      {"POST", "/stop", "Bearer " + rs.secret.substr(1), 401, ""},
      {"GET", "/nowhere", "", 401, ""},
      {"GET", "/stop", good, 405, ""},
      {"POST", "/status", good, 405, ""},
      {"GET", "/nowhere", good, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    HttpResponse r = request(c.method, c.path, c.auth);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.auth;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  HttpResponse st = request("GET", "/status", good);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.Header("Content-Type"), "");
  EXPECT_EQ(st.body, "{\"tunnel_id\":\"" + std::string(kID) +
                         "\",\"state\":\"connected\",\"public_url\":\"http://web.example.test\","
                         "\"local_addr\":\"127.0.0.1:" +
                         std::to_string(local_.port) +
                         "\",\"local_reachable\":true,\"public_reachability\":\"not_checked\","
                         "\"log_path\":\"" +
                         dir_ + "/" + kID + ".log\"}\n");

  // The reply is sent before the run has ended, hence "stopping" and the wait that follows.
  HttpResponse stop = request("POST", "/stop", good);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"state\":\"stopping\"}\n");
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  auto result = served_.get();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_FALSE(fs::exists(runtimePath(dir_, kID)));
  // Taking the run lock succeeds only if serve has released it, so the tunnel can be started
  // again.
  EXPECT_TRUE(lockFile(runLockPath(dir_, kID)).has_value());
  EXPECT_EQ(now().state, "stopped");
}

TEST_F(ServeTest, ASecondServeForTheTunnelFailsAtOnce) {
  startServe();
  const Env env = realEnv(env_);
  // Runs on the test thread and must return by itself while the first serve holds the run lock.
  // The check for connected afterwards shows that the failed attempt left the runtime file of the
  // first one in place.
  auto second = serve(ctx_, dir_, profile_, env);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "tunnel already running");
  EXPECT_TRUE(Eventually([&] { return now().state == "connected"; }));
  ctx_.Cancel();  // an interrupt acts as a stop
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  EXPECT_FALSE(fs::exists(runtimePath(dir_, kID)));
}

// The handshake itself succeeds here; serve has to turn a reply with zero or two proxies into a
// handshake failure and never start the tunnel.
TEST_F(ServeTest, AHandshakeWithoutExactlyOneProxyIsAnErrorUntilStopped) {
  for (int proxies : {0, 2}) {
    env_.handshake = [proxies](
                         const std::string&, const std::string&,
                         const std::vector<std::string>&) -> Result<runner::HandshakeResponse> {
      return plan(proxies, "127.0.0.1:1");
    };
    // Written on the serve thread through a reference, which is sound because each turn of the
    // loop waits for serve to end before it reads the flag or leaves the scope.
    bool ran = false;
    env_.runTunnel = [&ran](const Context&, const runner::HandshakeResponse&,
                            runner::ReadyCallback) {
      ran = true;
      return Result<void>{};
    };
    // The second turn relies on the first having removed its runtime file; a leftover one would
    // satisfy the wait in startServe before the new process was ready.
    startServe();
    ASSERT_TRUE(Eventually([&] { return now().state == "error"; })) << proxies;
    EXPECT_EQ(now().error, "handshake failed; check authorization and tunnel lease");
    // The stop ends the linger early.
    EXPECT_EQ(request("POST", "/stop", "Bearer " + runtime().secret).status, 200);
    // The control endpoint keeps answering during the linger, and a stop then cuts it short. The
    // result is still the handshake error, not success.
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
    auto result = served_.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "handshake failed; check authorization and tunnel lease");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(runtimePath(dir_, kID)));
  }
}

TEST_F(ServeTest, AFailedRunIsReportedForTheLingerThenEnds) {
  // Long enough for a poll to catch the error state, short enough for serve to end without a stop.
  env_.timing.errorLinger = 300ms;
  env_.runTunnel = [](const Context&, const runner::HandshakeResponse&,
                      runner::ReadyCallback ready) {
    ready(true);
    return Result<void>(Error::New("login refused"));
  };
  startServe();
  Status seen;
  // Keeps the very status that matched, since a later call might come after the linger and read
  // stopped.
  ASSERT_TRUE(Eventually([&] { return (seen = now()).state == "error"; }));
  // The status text and the returned error are both general; the cause, "login refused", appears
  // in neither.
  EXPECT_EQ(seen.error, "KIV connection failed; inspect logs");
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  auto result = served_.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "KIV connection failed");
  EXPECT_EQ(now().state, "stopped");
}

TEST_F(ServeTest, AStopDuringTheHandshakeTakesEffectWhenItReturns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  env_.handshake = [this, released](
                       const std::string&, const std::string&,
                       const std::vector<std::string>&) -> Result<runner::HandshakeResponse> {
    released.wait();
    return plan(1, "127.0.0.1:" + std::to_string(local_.port));
  };
  // Returns although the handshake is blocked, because the runtime file is written before the
  // handshake completes.
  startServe();
  EXPECT_EQ(now().state, "connecting");
  // The stop is answered at once even though serve is stuck in the handshake. It can take effect
  // only after release, and then the run ends as a success, not as a failed handshake.
  EXPECT_EQ(request("POST", "/stop", "Bearer " + runtime().secret).body,
            "{\"state\":\"stopping\"}\n");
  release.set_value();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
}

TEST_F(ServeTest, TheProbeFollowsTheLocalService) {
  startServe();
  ASSERT_TRUE(Eventually([&] { return now().local_reachable; }));
  // With the listener closed new connections are refused, so the next probe turns local_reachable
  // off. The tunnel state does not depend on it and stays connected.
  local_.Close();
  EXPECT_TRUE(Eventually([&] { return !now().local_reachable; }));
  EXPECT_EQ(now().state, "connected");
}

TEST_F(ServeTest, AClientThatSendsNoHeaderIsDisconnected) {
  startServe();
  const runtimeState rs = runtime();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(rs.address.substr(10))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // If the server never closed the connection, read would give up after 10 seconds and return -1
  // instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  // Zero means an orderly close by the server, expected once the 200 ms header timeout has passed.
  EXPECT_EQ(::read(fd, &c, 1), 0) << "the server should close a silent connection";
  ::close(fd);
}

// No serve runs in this test. It writes the runtime file by hand and checks what the client side
// accepts from it.
TEST_F(ServeTest, ControlTrustsOnlyALoopbackRuntimeWithASecret) {
  const Env env = realEnv(env_);
  auto missing = control(dir_, "GET", "/status", profile_, env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isMissing(missing.error()));

  // Answers correctly formed JSON for a different tunnel id, so status must compare the id and not
  // just trust a 200 with the state connected.
  testsupport::LocalService other([](const testsupport::SeenRequest&) {
    return testsupport::Answer(200, R"({"tunnel_id":"someone-else","state":"connected"})");
  });
  const std::string port = std::to_string(other.Port());
  struct Case {
    runtimeState rs;
    std::string error;  // "" when the request goes out
  };
  const Case cases[] = {
      {{"localhost:" + port, "S"}, "invalid runtime state"},
      {{"127.0.0.1:" + port, ""}, "invalid runtime state"},
      {{"127.0.0.2:" + port, "S"}, "invalid runtime state"},
      {{"[::1]:" + port, "S"}, "invalid runtime state"},
      {{"127.0.0.1", "S"}, "invalid runtime state"},
      {{"127.0.0.1:" + port, "S"}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeJSON(runtimePath(dir_, kID), c.rs).has_value());
    auto r = control(dir_, "GET", "/status", profile_, env);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.rs.address;
    } else {
      ASSERT_FALSE(r.has_value()) << c.rs.address;
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Whatever the file says, a status that is not ours reads as stopped.
    EXPECT_EQ(now().state, "stopped") << c.rs.address;
  }
  // The five refused entries must send nothing at all, or the secret in the file would go to an
  // unchecked address.
  EXPECT_EQ(other.Seen().size(), 2u);  // the valid entry, once from control and once from status
  EXPECT_EQ(other.Seen()[0].head.find("Authorization: Bearer S\r\n") != std::string::npos, true);

  // A stale file of a crashed process: nothing listens there any more.
  int port2;
  {
    // The inner scope closes the listener at once, which leaves a port number that was valid a
    // moment ago and now refuses connections.
    Listener gone;
    port2 = gone.port;
  }
  ASSERT_TRUE(
      writeJSON(runtimePath(dir_, kID), runtimeState{"127.0.0.1:" + std::to_string(port2), "S"})
          .has_value());
  // An unreachable endpoint is an error for control, while status reports the same situation as
  // stopped.
  EXPECT_FALSE(control(dir_, "GET", "/status", profile_, env).has_value());
  EXPECT_EQ(now().state, "stopped");

  testsupport::LocalService refusing(
      [](const testsupport::SeenRequest&) { return testsupport::Answer(401, ""); });
  ASSERT_TRUE(writeJSON(runtimePath(dir_, kID),
                        runtimeState{"127.0.0.1:" + std::to_string(refusing.Port()), "S"})
                  .has_value());
  // A 401 gets its own message, so a caller can tell a process that refuses the secret from one
  // that is not there.
  auto refused = control(dir_, "POST", "/stop", profile_, env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "runtime authentication failed");
}

}  // namespace
