// The engine (service, control session, proxies) against the dev service's tunnel server.
#include <openssl/evp.h>

#include <csignal>
#include <regex>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// Drives the engine through a dev-service process and judges it by its log lines, the proxies'
// phases and the bytes that public clients send and receive. A test starts the dev service first,
// because that fills the configuration, proxy list and public addresses which StartEngine and the
// clients read. Changes to the configuration or the timing go between the two starts. The engine
// runs on its own thread, so results are polled with Eventually rather than checked at once. The
// first suite passes faults as start arguments, the second posts them while sessions are running.
constexpr const char* kEchoID = "11111111-2222-4333-8444-555555555501";
constexpr const char* kWebID = "11111111-2222-4333-8444-555555555502";

// Returns the text between the brackets, so "get run id [abc]" gives "abc". An empty result means
// either that the phrase is absent or that the brackets are empty.
std::string RunIDOf(const std::string& line) {
  std::smatch m;
  std::regex re("get run id \\[([^\\]]*)\\]");
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

class Engine : public EngineTest {
 protected:
  // Starts the dev service only, so a test can still change cfg_ before StartEngine. It publishes
  // two tunnels, which is why the tests that use it wait for AllRunning(2).
  void StartBoth(std::vector<std::string> extra = {}) {
    StartDev({{kEchoID, "tcp", "echo", locals_.EchoAddr(), ""},
              {kWebID, "http", "web", locals_.HttpAddr(), "web"}},
             std::move(extra));
  }
  // Opens a new public connection on each call, so it also proves that the tunnel still accepts
  // connections. It reads exactly as many bytes as it sent, because this side keeps the connection
  // open and waiting for its end could block. A failed ASSERT leaves only this helper, not the
  // calling test.
  void EchoRoundTrip(const std::string& data) {
    Public p(publicAddr_["echo"]);
    ASSERT_TRUE(p.ok());
    p.Write(data);
    EXPECT_EQ(p.Read(data.size()), data);
  }
};

TEST_F(Engine, LogsInRegistersAndRelaysTcpAndHttpUnchanged) {
  StartBoth();
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); })) << logs_.Text();
  auto login = logs_.Lines("login to server success, get run id [");
  ASSERT_EQ(login.size(), 1u);
  std::string runID = RunIDOf(login[0]);
  EXPECT_FALSE(runID.empty());
  // The line carries the run ID label right before the message.
  EXPECT_NE(login[0].find("[I] [service.cpp:"), std::string::npos) << login[0];
  EXPECT_NE(login[0].find("] [" + runID + "] login to server success"), std::string::npos);
  EXPECT_EQ(logs_.Count("[echo] start proxy success"), 1u);
  EXPECT_EQ(logs_.Count("[web] start proxy success"), 1u);
  EXPECT_EQ(logs_.Count("proxy added: [echo web]"), 1u);

  EchoRoundTrip("ping through the tunnel");

  // An HTTP request through the vhost reaches the local service byte for byte, and so does
  // the answer on the way back.
  std::string host = "web.localhost:" + dev_->vhost().substr(dev_->vhost().rfind(':') + 1);
  // The mixed-case name and the doubled spaces would not survive a relay that parsed and rewrote
  // the headers, so the equality checks below show that bytes pass through untouched. "Connection:
  // close" lets ReadAll finish.
  std::string req = "GET /a/b?c=d HTTP/1.1\r\nHost: " + host +
                    "\r\nX-Mixed-Case:  two  spaces\r\nConnection: close\r\n\r\n";
  Public p(dev_->vhost());
  ASSERT_TRUE(p.ok());
  p.Write(req);
  std::string answer = p.ReadAll();
  EXPECT_EQ(answer, LocalServices::kHttpAnswer);
  EXPECT_EQ(locals_.LastRequest(), req);
}

// Writes each digest byte as two digits, high half first, so 0xa7 becomes "a7". Comparing digests
// keeps a failure message to 64 characters a side instead of the whole transfer.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[md[i] >> 4];
    s += d[md[i] & 15];
  }
  return s;
}

TEST_F(Engine, HundredMebibytesBothWaysArriveIntact) {
  StartBoth();
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); }));
  // VORLO_BIG_MIB shrinks the transfer for slow builds (sanitizers); 100 MiB by default.
  const char* env = std::getenv("VORLO_BIG_MIB");
  // The cast comes before the shift, so the product is computed in size_t: 100 << 20 is 104857600
  // bytes. A value that is not a number reads as 0 and makes the transfer empty.
  const size_t size = size_t(env ? std::atoi(env) : 100) << 20;
  std::string data(size, '\0');
  // A xorshift generator with a fixed seed gives the same bytes on every run, without the short
  // repeats that could hide a lost or swapped block. The seed must not be zero, since the shifts
  // and XORs would then yield zeros forever.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>(x);
  }
  Public p(publicAddr_["echo"]);
  ASSERT_TRUE(p.ok());
  std::string back;
  // Reading has to go on while the write runs. The echo comes back during the sending, and with
  // nobody taking it the buffers in both directions would fill and WriteRaw would block.
  std::thread reader([&] { back = p.ReadRaw(size); });
  EXPECT_TRUE(p.WriteRaw(data));
  reader.join();
  // Checked before the digests so that a short transfer is reported as a size and not as two
  // unequal hashes.
  ASSERT_EQ(back.size(), size);
  EXPECT_EQ(Sha256Hex(back), Sha256Hex(data));
}

TEST_F(Engine, LocalServiceDownClosesTheConnectionWithOneErrorLine) {
  // The test starts no listener on this port, so the engine's local connect fails. The proxy still
  // reaches "running", because registration does not depend on the local service.
  uint16_t dead = FreePort();
  StartDev({{kEchoID, "tcp", "echo", "127.0.0.1:" + std::to_string(dead), ""}});
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return AllRunning(1); }));
  Public p(publicAddr_["echo"]);
  ASSERT_TRUE(p.ok());
  p.Write("lost");
  EXPECT_EQ(p.ReadAll(), "");
  std::string want = "[echo] connect to local service [127.0.0.1:" + std::to_string(dead) + "] error: ";
  ASSERT_TRUE(Eventually([&] { return logs_.Count(want) == 1; })) << logs_.Text();
  EXPECT_NE(logs_.Lines(want)[0].find("[E]"), std::string::npos);
  // The session goes on: the next connection tries again.
  Public q(publicAddr_["echo"]);
  // Nothing is written on this connection, yet a second error line is expected: the local connect
  // does not wait for public data.
  EXPECT_EQ(q.ReadAll(), "");
  EXPECT_TRUE(Eventually([&] { return logs_.Count(want) == 2; }));
}

TEST_F(Engine, RefusedProxyIsRegisteredAgainAndRuns) {
  StartBoth({"--fault", "proxy-refuse,proxy=echo,text=port is busy"});
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("[echo] start error: port is busy") == 1; }))
      << logs_.Text();
  // The retry is not immediate: FastTiming sets a start-error delay of 300ms and a status check
  // every 50ms, which fits well inside the 5s limit.
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); }, 5s)) << logs_.Text();
  EXPECT_EQ(logs_.Count("[echo] start proxy success"), 1u);
  EchoRoundTrip("after the retry");
}

TEST_F(Engine, RefusedLoginEndsRunWithTheServersText) {
  StartBoth({"--fault", "login-refuse,text=token revoked"});
  StartEngine();
  // A refusal of the very first login ends Run. Once a session has existed, a refused login is
  // retried instead, as FailedLoginsBackOffAndCloseStopsTheRetries shows.
  ASSERT_TRUE(WaitRun());
  EXPECT_EQ(runErr_.Message(), "token revoked");
  auto text = logs_.Text();
  auto e = text.find("[E] ");
  auto w = text.find("[W] ");
  ASSERT_NE(e, std::string::npos) << text;
  ASSERT_NE(w, std::string::npos) << text;
  EXPECT_LT(e, w);
  // Cuts at the last "] " to drop the level, source location and labels, which proves that the
  // error line holds the server's text and nothing more.
  EXPECT_EQ(logs_.Lines("[E]")[0].substr(logs_.Lines("[E]")[0].rfind("] ") + 2), "token revoked");
  EXPECT_EQ(logs_.Count("] login to server failed: token revoked"), 1u);
  EXPECT_EQ(svc_->GetController(), nullptr);
}

TEST_F(Engine, UnansweredLoginTimesOut) {
  StartBoth({"--fault", "login-silent"});
  auto t = FastTiming();
  t.loginReadTimeout = 300ms;
  // Taken before the engine starts, so the measured time includes the whole login wait and can
  // only exceed the 300ms limit. The upper bound is WaitRun's own limit.
  auto start = std::chrono::steady_clock::now();
  StartEngine(t);
  ASSERT_TRUE(WaitRun());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(vorlo::Is(runErr_, vorlo::ErrDeadlineExceeded)) << runErr_.Message();
  EXPECT_EQ(logs_.Count("login to server failed: i/o timeout"), 1u) << logs_.Text();
}

TEST_F(Engine, DroppedControlStreamReconnectsWithTheSameRunID) {
  StartBoth({"--fault", "close-control,after=0.3"});
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("read from control connection EOF") == 1; }))
      << logs_.Text();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("login to server success") == 2; }))
      << logs_.Text();
  auto logins = logs_.Lines("login to server success");
  EXPECT_EQ(RunIDOf(logins[0]), RunIDOf(logins[1]));
  EXPECT_EQ(logs_.Count("try to reconnect to server..."), 1u);
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); })) << logs_.Text();
  // The log covers both sessions, so one success from each makes two.
  EXPECT_EQ(logs_.Count("[echo] start proxy success"), 2u);
  EchoRoundTrip("after the reconnect");
}

// The tunnel server's process frozen (SIGSTOP): its kernel still takes the bytes, but no answer
// comes. The multiplexer's keep-alive ping goes unanswered, the session closes itself, the engine
// keeps trying (each dial gives up at the dial time-out) and logs in again with the same run ID
// once the server runs again (SIGCONT), and relays again.
TEST_F(Engine, FrozenTunnelServerEndsTheSessionByKeepAliveAndTheEngineComesBack) {
  StartBoth();
  cfg_.Transport.TCPMuxKeepaliveInterval = 1;
  cfg_.Transport.DialServerTimeout = 1;
  auto t = FastTiming();
  t.keepaliveUnit = 200ms;
  t.muxWriteTimeout = 500ms;
  StartEngine(t);
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); })) << logs_.Text();
  EchoRoundTrip("before the freeze");

  dev_->Signal(SIGSTOP);
  // Resumes the process when a failed ASSERT leaves the test early, so that it is not still
  // stopped when TearDown runs. On the normal path SIGCONT is sent twice, which does nothing to a
  // running process. The pointer is borrowed from dev_, which outlives this local object.
  struct Thaw {
    devtest::DevService* d;
    ~Thaw() { d->Signal(SIGCONT); }
  } thaw{dev_.get()};
  // While frozen, every attempt fails (the TLS handshake is never answered) and is tried again.
  EXPECT_TRUE(Eventually([&] { return logs_.Count("reconnect to server error: ") >= 2; })) << logs_.Text();
  // Still the login from before the freeze: none of the failed attempts may count as a success.
  EXPECT_EQ(logs_.Count("login to server success"), 1u) << logs_.Text();
  dev_->Signal(SIGCONT);

  ASSERT_TRUE(Eventually([&] { return logs_.Count("login to server success") == 2; })) << logs_.Text();
  auto logins = logs_.Lines("login to server success");
  EXPECT_EQ(RunIDOf(logins[0]), RunIDOf(logins[1]));
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); })) << logs_.Text();
  EchoRoundTrip("after the thaw");
}

TEST_F(Engine, PongWithErrorEndsTheSessionAndTheEngineReconnects) {
  StartBoth({"--fault", "pong-error,text=bad beat"});
  cfg_.Transport.HeartbeatInterval = 1;
  auto t = FastTiming();
  t.heartbeatUnit = 100ms;
  StartEngine(t);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Pong contains error: bad beat") == 1; }))
      << logs_.Text();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("login to server success") == 2; }));
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); }));
  EchoRoundTrip("beats again");
}

TEST_F(Engine, StartWorkConnErrorDropsOnlyThatConnection) {
  StartBoth({"--fault", "workconn-error,text=no route"});
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); }));
  Public p(publicAddr_["echo"]);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.ReadAll(), "");
  EXPECT_TRUE(Eventually([&] { return logs_.Count("StartWorkConn contains error: no route") == 1; }))
      << logs_.Text();
  EchoRoundTrip("the next one works");
}

TEST_F(Engine, AdminPortTakenLeavesTheTunnelRunning) {
  StartBoth();
  asio::io_context io;
  // Port 0 lets the kernel choose, and the constructor binds and listens at once. The acceptor
  // must stay alive while the engine tries the same port; its io_context never has to run.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cfg_.WebServer.Port = taken.local_endpoint().port();
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("run admin server error: ") == 1; })) << logs_.Text();
  auto line = logs_.Lines("run admin server error: ")[0];
  EXPECT_NE(line.find("[W] [service.cpp:"), std::string::npos) << line;
  // No run-ID label on this line: the message follows the source location directly.
  EXPECT_NE(line.find("] run admin server error: "), std::string::npos);
  EXPECT_EQ(line.find(RunIDOf(logs_.Lines("get run id")[0]) + "] run admin"), std::string::npos);
  EXPECT_EQ(logs_.Count("admin server listen on"), 0u);
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); }));
  EchoRoundTrip("no admin, still a tunnel");
}

TEST_F(Engine, CancellingTheRunContextEndsRunWithSuccess) {
  StartBoth();
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return AllRunning(2); }));
  // Fetched before the cancel, because GetController returns null once Run has ended and the
  // closed-done state could no longer be checked.
  auto ctl = svc_->GetController();
  ASSERT_NE(ctl, nullptr);
  runCtx_.Cancel();
  ASSERT_TRUE(WaitRun());
  // WaitRun has joined the thread, so runErr_ can be read here. A cancelled context counts as a
  // normal end, not as an error.
  EXPECT_FALSE(runErr_) << runErr_.Message();
  EXPECT_EQ(svc_->GetController(), nullptr);
  EXPECT_TRUE(ctl->ClosedDoneCh().IsSet());
  EXPECT_EQ(logs_.Count("admin server listen on"), 0u);
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

class Reconnect : public EngineTest {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    StartDev({{"11111111-2222-4333-8444-555555555521", "tcp", "echo", locals_.EchoAddr(), ""}},
             std::move(extra));
  }
  // Posts a fault to the running dev service, so the test picks the moment it takes effect. The
  // spec is placed in the JSON as it stands and must contain no quotes or backslashes.
  void Fault(const std::string& spec) {
    devtest::Http h;
    auto r = h.PostJSON(dev_->api() + "/dev/faults", "{\"fault\":\"" + spec + "\"}");
    ASSERT_LT(r.status, 300) << r.body;
  }
};

TEST_F(Reconnect, FourthQuickFailureWaitsTheBackOffDelay) {
  Start();
  StartEngine();
  // Four sessions in a row are dropped right after they run.
  for (size_t i = 1; i <= 4; ++i) {
    // Waits for login number i before dropping that session, so each fault meets a session of its
    // own. Four drops lead to logins 2 to 5, hence the four reconnect lines expected below.
    ASSERT_TRUE(Eventually([&] { return logs_.Count("login to server success") == i; }))
        << logs_.Text();
    Fault("close-control,after=0");
  }
  ASSERT_TRUE(Eventually([&] { return logs_.Count("login to server success") == 5; }))
      << logs_.Text();
  // The first three reconnects come after a short pause; the fourth waits the first delay.
  auto waits = logs_.Lines("] wait ");
  ASSERT_EQ(waits.size(), 1u) << logs_.Text();
  EXPECT_NE(waits[0].find("wait 100ms to reconnect"), std::string::npos) << waits[0];
  EXPECT_EQ(logs_.Count("try to reconnect to server..."), 4u);
  auto text = logs_.Text();
  // The last EOF line belongs to the fourth drop, so a wait line after it shows that the delay
  // came with the fourth failure and not earlier.
  EXPECT_GT(text.find("wait 100ms to reconnect"), text.rfind("read from control connection EOF"));
}

TEST_F(Reconnect, FailedLoginsBackOffAndCloseStopsTheRetries) {
  Start();
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return AllRunning(1); }));
  // The refusal is set up before the stream is dropped; in the other order the engine could log in
  // again in between. It has to outlast one login, since four failures are awaited.
  Fault("login-refuse,times=0,text=maintenance");
  Fault("close-control,after=0");
  ASSERT_TRUE(Eventually([&] { return logs_.Count("reconnect to server error: maintenance") >= 4; }, 15s))
      << logs_.Text();
  // Retry delays double up to the ceiling (400ms in this timetable).
  const std::string prefix = "reconnect to server error: maintenance, wait ";
  // Four failures give waits of 100, 200, 400 and 400ms: the delay doubles twice, then stays at
  // the ceiling. That is why 400ms is expected at least twice and 800ms never.
  EXPECT_EQ(logs_.Count(prefix + "100ms for another retry"), 1u) << logs_.Text();
  EXPECT_EQ(logs_.Count(prefix + "200ms for another retry"), 1u);
  EXPECT_GE(logs_.Count(prefix + "400ms for another retry"), 2u);
  EXPECT_EQ(logs_.Count(prefix + "800ms"), 0u);
  // While reconnecting, the ended session is still the current one, and it is done.
  auto ended = svc_->GetController();
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(ended->ClosedDoneCh().IsSet());
  // The controller is still there, but its manager no longer lists proxies, so AllRunning stays
  // false until a new session has registered them.
  EXPECT_TRUE(Status().empty());

  svc_->Close();
  EXPECT_EQ(svc_->GetController(), nullptr);
  ASSERT_TRUE(WaitRun(2s));
  EXPECT_FALSE(runErr_);
  size_t tries = logs_.Count("try to reconnect to server...");
  // Longer than the 400ms ceiling, so a retry timer that survived Close would fire within this
  // sleep and raise the count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(logs_.Count("try to reconnect to server..."), tries);
}

}  // namespace
}  // namespace enginetest
