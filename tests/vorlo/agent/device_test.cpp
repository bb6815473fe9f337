// Device login and one-time code redemption against a scripted service, on a fake clock.
#include "vorlo/agent/device.h"

#include <deque>
#include <map>
#include <mutex>

#include "agent_testutil.h"

using namespace agenttest;
using testsupport::Answer;
using testsupport::SeenRequest;

namespace {

// A well-formed code: the 8 characters of the prefix and 52 more, 60 in all.
const std::string kCode = "vorboot_" + std::string(52, 'C');

// A wall clock that moves only when the code under test sleeps or the service answers.
class FakeClock {
 public:
  Time Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ = now_.Add(d);
  }
  // Seconds since the clock started.
  double Elapsed() {
    std::lock_guard l(mu_);
    return std::chrono::duration<double>(now_.Sub(start_)).count();
  }

 private:
  // The service's thread moves the clock on while the test's thread reads it, so both go through
  // this lock.
  std::mutex mu_;
  // Declared before now_, which is initialised from it. Starting at the real time keeps the fake
  // time close to timestamps that tests build from Time::Now().
  Time start_ = Time::Now();
  Time now_ = start_;
};

// The service: each path answers from its own script; the last answer repeats.
class FakeService {
 public:
  struct Request {
    std::string path, head, body;
    double at;  // fake seconds
  };
  explicit FakeService(FakeClock& clock)
      : clock_(clock), server_([this](const SeenRequest& r) { return answer(r); }) {}

  // Replaces what is left of an earlier script for this path. Other paths keep theirs, and the
  // requests recorded so far stay, so counts in a test run on across scripts.
  void Script(const std::string& path, std::vector<std::string> answers) {
    std::lock_guard l(mu_);
    scripts_[path] = std::deque<std::string>(answers.begin(), answers.end());
  }
  // Gives copies, in order of arrival; an empty path stands for all of them.
  std::vector<Request> Requests(const std::string& path = "") {
    std::lock_guard l(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string Base() const { return server_.Base(); }

 private:
  std::string answer(const SeenRequest& r) {
    const size_t sp = r.head.find(' ');
    // Cuts the path out between the first two spaces of the request line. In "POST
    // /api/agent/redeem HTTP/1.1" they are at 4 and 22, which leaves 22 - 4 - 1 = 17 characters
    // from position 5.
    const std::string path = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
    std::lock_guard l(mu_);
    // Recorded before the clock moves, so `at` is the time of arrival, and recorded even when the
    // path has no script, so an unexpected request shows up in the counts.
    requests_.push_back({path, r.head, r.body, clock_.Elapsed()});
    clock_.Advance(std::chrono::milliseconds(1));  // answering takes a moment
    auto& q = scripts_[path];
    // A path without a script gets a 404, which the tests can tell from the errors they expect.
    if (q.empty()) return Answer(404, "");
    std::string a = q.front();
    // The last answer is kept, so one scripted 202 is enough for any number of polls.
    if (q.size() > 1) q.pop_front();
    return a;
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> scripts_;
  std::vector<Request> requests_;
  // Declared last, so it is built after the scripts, requests and lock that its handler uses, and
  // is destroyed before them.
  testsupport::LocalService server_;
};

std::string rfc3339(const Time& t) { return t.FormatRFC3339(); }

class DeviceTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    env_.apiURL = service_.Base();
    env_.now = [this] { return clock_.Now(); };
    // Sleeping just moves the fake clock and returns at once, so half a minute of polling takes
    // next to no real time while the code under test still sees it pass.
    env_.sleep = [this](const Context& ctx, milliseconds d) {
      clock_.Advance(d);
      return ctx.Done();
    };
    expires_ = clock_.Now().Add(std::chrono::minutes(10));
  }

  // Reads expires_ when it is called, so a test that moves the expiry must do so before it builds
  // the answer.
  std::string startAnswer(const std::string& code = "ABCD-EFGH") {
    return Answer(200, R"({"user_code":")" + code +
                           R"(","verification_uri_complete":"https://dash.example/device?code=)" +
                           code + R"(","expires_at":")" + rfc3339(expires_) + R"("})");
  }
  // The expiry is thirty days from the fake time of the call. Two calls can differ, which is why
  // tests take the expected expiry from the stored profile instead of working it out again.
  std::string profileBody(const std::string& id = kID, const std::string& token = "agent-token-1") {
    return R"({"token":")" + token + R"(","token_id":"tk1","tunnel_id":")" + id +
           R"(","expires_at":")" + rfc3339(clock_.Now().Add(std::chrono::hours(24 * 30))) + R"("})";
  }
  std::string profileAnswer(const std::string& id = kID,
                            const std::string& token = "agent-token-1") {
    return Answer(200, profileBody(id, token));
  }
  // The line login prints while the user has yet to approve. It is compared byte for byte, with
  // the keys in alphabetical order.
  std::string pendingLine(const std::string& code = "ABCD-EFGH") {
    return R"({"expires_at":")" + rfc3339(expires_) +
           R"(","interval":5,"next_command":"vorlo agent login --wait --json","state":"authorization_pending",)"
           R"("user_code":")" +
           code + R"(","verification_uri_complete":"https://dash.example/device?code=)" + code +
           "\"}\n";
  }
  // Reads the saved login request, secrets included, so that a test can compare it with what was
  // sent.
  deviceLoginState savedState() {
    deviceLoginState st;
    EXPECT_TRUE(readJSON(dir_ + "/device-login.json", st).has_value());
    return st;
  }

  // Declared before service_, which keeps a reference to it.
  FakeClock clock_;
  FakeService service_{clock_};
  Time expires_;
};

TEST_F(DeviceTest, LoginStartsOnceAndThenRepeatsThePendingAnswer) {
  service_.Script("/api/agent/device/start", {startAnswer()});
  RunResult first = run({"login"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, pendingLine());
  RunResult second = run({"login", "--json"});
  EXPECT_EQ(second.out, pendingLine());

  auto reqs = service_.Requests();
  // Two logins, one request: the second was answered from the saved state.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /api/agent/device/start HTTP/1.1\r\n"));
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The login has no credential yet, so none may be sent; the two secrets travel in the body.
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);
  const deviceLoginState st = savedState();
  ASSERT_EQ(st.device_code.size(), 52u);
  ASSERT_EQ(st.exchange_key.size(), 52u);
  EXPECT_NE(st.device_code, st.exchange_key);
  // The body must carry the very secrets that were saved, as later polls identify the request by
  // them.
  EXPECT_EQ(reqs[0].body, R"({"device_code":")" + st.device_code + R"(","exchange_key":")" +
                              st.exchange_key + R"(","label":"test-host"})");
  EXPECT_EQ(st.user_code, "ABCD-EFGH");
  EXPECT_TRUE(st.expires_at.Equal(expires_));
  EXPECT_EQ(modeOf(dir_ + "/device-login.json"), 0600u);

  // --new throws the request away and starts another with new secrets.
  service_.Script("/api/agent/device/start", {startAnswer("WXYZ-0000")});
  RunResult fresh = run({"login", "--new"});
  EXPECT_EQ(fresh.out, pendingLine("WXYZ-0000"));
  const deviceLoginState st2 = savedState();
  EXPECT_NE(st2.device_code, st.device_code);
  EXPECT_NE(st2.exchange_key, st.exchange_key);
  EXPECT_EQ(service_.Requests().size(), 2u);

  // Once the request has expired, the next login makes fresh secrets too.
  clock_.Advance(std::chrono::minutes(11));
  // Eleven minutes have gone by and the old request was good for ten. The new expiry is set before
  // startAnswer reads it.
  expires_ = clock_.Now().Add(std::chrono::minutes(10));
  service_.Script("/api/agent/device/start", {startAnswer("LATE-0001")});
  EXPECT_EQ(run({"login"}).out, pendingLine("LATE-0001"));
  EXPECT_NE(savedState().device_code, st2.device_code);
}

// Neither 202 nor 429 ends the wait: both lead to another poll after the usual five seconds.
TEST_F(DeviceTest, WaitPollsEveryFiveSecondsUntilAuthorized) {
  service_.Script("/api/agent/device/start", {startAnswer()});
  service_.Script("/api/agent/device/poll",
                  {Answer(202, ""), Answer(429, ""), Answer(202, ""), profileAnswer()});
  RunResult r = run({"login", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  Profile p;
  ASSERT_TRUE(readJSON(profilePath(dir_, kID), p).has_value());
  EXPECT_EQ(p.token, "agent-token-1");
  EXPECT_EQ(r.out, R"({"expires_at":")" + rfc3339(p.expires_at) +
                       R"(","state":"authorized","tunnel_id":")" + kID + "\"}\n");
  auto polls = service_.Requests("/api/agent/device/poll");
  ASSERT_EQ(polls.size(), 4u);
  // The first poll follows the start at once, the others at 5, 10 and 15 seconds. The tolerance
  // takes in the millisecond that the clock gains with every answer.
  for (size_t i = 0; i < polls.size(); i++) EXPECT_NEAR(polls[i].at, 5.0 * i, 0.01) << i;
  const deviceLoginState st = savedState();
  EXPECT_EQ(polls[0].body, R"({"device_code":")" + st.device_code + R"(","exchange_key":")" +
                               st.exchange_key + R"("})");
  // The saved request now names its tunnel, which leads later logins to the profile.
  EXPECT_EQ(st.tunnel_id, kID);

  // Later logins answer from the stored profile without asking the service.
  RunResult again = run({"login", "--wait"});
  EXPECT_EQ(again.out, r.out);
  // One start and four polls, with nothing added by the second login.
  EXPECT_EQ(service_.Requests().size(), 5u);
}

TEST_F(DeviceTest, WaitEndsPendingBeforeThePollThatWouldPassThirtySeconds) {
  service_.Script("/api/agent/device/start", {startAnswer()});
  service_.Script("/api/agent/device/poll", {Answer(202, "")});
  RunResult r = run({"login", "--wait"});
  // Running out of time is no failure: the request is still good, so login exits with 0 and prints
  // the pending line again.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, pendingLine());
  auto polls = service_.Requests("/api/agent/device/poll");
  // Polls at 0, 5, 10, 15, 20 and 25 seconds make six; a seventh would fall just past 30.
  ASSERT_EQ(polls.size(), 6u);
  for (size_t i = 0; i < polls.size(); i++) EXPECT_NEAR(polls[i].at, 5.0 * i, 0.01) << i;

  // The spacing survives the command: the next one waits for the saved time first.
  RunResult next = run({"login", "--wait"});
  EXPECT_EQ(next.code, 0);
  polls = service_.Requests("/api/agent/device/poll");
  // The second command goes on polling, so there may be several more; just the first of them,
  // index 6, matters here.
  ASSERT_GT(polls.size(), 6u);
  EXPECT_NEAR(polls[6].at, 30.0, 0.01);
}

TEST_F(DeviceTest, PollAndStartFailures) {
  struct Case {
    // An empty `poll` is for cases that must fail at the start. Should a poll be sent all the
    // same, it would get a 404 and so another error.
    std::vector<std::string> start, poll;
    std::string error;
  };
  // An hour to either side of the real time, far enough from the fake clock, which starts at the
  // real time and moves by seconds in this test.
  const std::string past = rfc3339(Time::Now().Add(-std::chrono::hours(1)));
  const std::string future = rfc3339(Time::Now().Add(std::chrono::hours(1)));
  // The redirect must be reported as HTTP 302: had it been followed, /elsewhere has no script and
  // would have given 404. An answer that parses can still be refused as incomplete, for an empty
  // field, an expiry that is missing or past, or a tunnel id in capitals.
  const Case cases[] = {
      {{Answer(500, "")},
       {},
       "device login start failed (HTTP 500); retry, or use --new for an expired request"},
      {{Answer(302, "", "Location: /elsewhere\r\n")},
       {},
       "device login start failed (HTTP 302); retry, or use --new for an expired request"},
      {{Answer(200, "not json")}, {}, "invalid device authorization response"},
      {{Answer(200, R"({"user_code":"","verification_uri_complete":"u","expires_at":")" + future +
                        "\"}")},
       {},
       "incomplete device login response"},
      {{Answer(200, R"({"user_code":"c","verification_uri_complete":"u","expires_at":")" + past +
                        "\"}")},
       {},
       "incomplete device login response"},
      {{Answer(200, R"({"user_code":"c","verification_uri_complete":"u"})")},
       {},
       "incomplete device login response"},
      {{startAnswer()},
       {Answer(403, "")},
       "authorization denied, credential revoked, or tunnel unavailable; check the dashboard and "
       "run login --new when ready"},
      {{startAnswer()}, {Answer(410, "")}, "device authorization expired; run login --new"},
      {{startAnswer()},
       {Answer(202, ""), Answer(500, "")},
       "device authorization failed (HTTP 500); retry login --wait"},
      {{startAnswer()}, {Answer(200, "{")}, "invalid device authorization response"},
      {{startAnswer()},
       {profileAnswer("0B5C6A50-3F3E-4F57-9A43-6F0F3C1D2E10")},
       "incomplete device authorization response"},
      {{startAnswer()}, {profileAnswer(kID, "")}, "incomplete device authorization response"},
      {{startAnswer()},
       {Answer(200, R"({"token":"t","tunnel_id":")" + std::string(kID) + R"(","expires_at":")" +
                        past + "\"}")},
       "incomplete device authorization response"},
  };
  for (const auto& c : cases) {
    service_.Script("/api/agent/device/start", c.start);
    service_.Script("/api/agent/device/poll", c.poll);
    // With --new each case begins a request of its own; otherwise it could go on with the one
    // saved by the case before.
    RunResult r = run({"login", "--wait", "--new"});
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "{\"error\":\"" + c.error + "\"}\n");
    EXPECT_FALSE(fs::exists(profilePath(dir_, kID))) << c.error;
  }
}

TEST_F(DeviceTest, AStartThatNeverGotThroughIsRetriedWithTheSameSecrets) {
  env_.apiURL = "http://127.0.0.1:1";
  RunResult down = run({"login"});
  EXPECT_EQ(down.err,
            "{\"error\":\"device authorization network error; retry login on this machine\"}\n");
  // The secrets are on disk although the request failed, so they do not depend on an answer from
  // the service.
  const deviceLoginState before = savedState();
  ASSERT_EQ(before.device_code.size(), 52u);

  env_.apiURL = service_.Base();
  service_.Script("/api/agent/device/start", {startAnswer()});
  // No --new here: a plain login picks up the saved secrets and sends them again.
  ASSERT_EQ(run({"login"}).out, pendingLine());
  EXPECT_EQ(savedState().device_code, before.device_code);
  EXPECT_EQ(savedState().exchange_key, before.exchange_key);

  env_.apiURL = "not a url";
  // Uses --new because a pending request would be repeated without a call to the service.
  EXPECT_EQ(run({"login", "--new"}).err, "{\"error\":\"invalid service URL\"}\n");
}

TEST_F(DeviceTest, LockAndUnreadableState) {
  mkdirAgent();
  {
    // Held for this block alone. The login after it gets as far as reading the state, which shows
    // that the lock was let go.
    auto held = lockFile(dir_ + "/device-login.lock");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(run({"login"}).err, "{\"error\":\"device login already running; retry shortly\"}\n");
  }
  // Valid JSON, but with a number where a string belongs. Login must stop there instead of
  // starting over with fresh secrets.
  ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/device-login.json", "{\"device_code\":7}"));
  EXPECT_EQ(run({"login"}).err, "{\"error\":\"cannot read device login state\"}\n");
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(DeviceTest, ARunningTunnelKeepsItsProfile) {
  const Profile old = writeProfile(kID, "old-token");
  FakeProcess running(dir_, kID, "connected");
  service_.Script("/api/agent/device/start", {startAnswer()});
  service_.Script("/api/agent/device/poll", {profileAnswer(kID, "new-token")});
  RunResult r = run({"login", "--wait"});
  // The service has already granted the new token by then; the refusal concerns writing it over
  // the profile of a running process.
  EXPECT_EQ(r.err,
            "{\"error\":\"this tunnel is already running locally; stop it before replacing "
            "authorization\"}\n");
  Profile kept;
  ASSERT_TRUE(readJSON(profilePath(dir_, kID), kept).has_value());
  EXPECT_EQ(kept.token, "old-token");

  // The same token again needs no replacement: the login succeeds and the file stays as it is.
  service_.Script("/api/agent/device/poll", {profileAnswer(kID, "old-token")});
  RunResult same = run({"login", "--wait", "--new"});
  EXPECT_EQ(same.code, 0) << same.err;
  ASSERT_TRUE(readJSON(profilePath(dir_, kID), kept).has_value());
  // The answer offered an expiry thirty days ahead and the stored one is a day ahead, so an
  // unchanged expiry proves that the file was not rewritten.
  EXPECT_TRUE(kept.expires_at.Equal(old.expires_at));
}

TEST_F(DeviceTest, LongHostNamesAreCutToSixtyFourBytes) {
  env_.hostName = [] { return Result<std::string>(std::string(70, 'h')); };
  service_.Script("/api/agent/device/start", {startAnswer()});
  ASSERT_EQ(run({"login"}).code, 0);
  // The closing quote and brace are part of the search, so a label of 65 or more letters would not
  // match.
  EXPECT_NE(service_.Requests()[0].body.find("\"label\":\"" + std::string(64, 'h') + "\"}"),
            std::string::npos);
  // A host name that cannot be had is no reason to fail: the label is sent empty. --new makes sure
  // that there is a second request to look at.
  env_.hostName = [] { return Result<std::string>(Error::New("no name")); };
  ASSERT_EQ(run({"login", "--new"}).code, 0);
  EXPECT_NE(service_.Requests()[1].body.find("\"label\":\"\"}"), std::string::npos);
}

// ---- redeem -----------------------------------------------------------------------------------

class RedeemTest : public DeviceTest {};

TEST_F(RedeemTest, MalformedCodesNeverLeaveTheMachine) {
  // White space around a code is dropped, as the next test shows, so the 300 spaces fail for
  // another reason: they fill all the 256 bytes that are read, and the code behind them is not
  // seen.
  const std::string bad[] = {
      kCode.substr(1),                    // 59
      kCode + "C",                        // 61
      "vorbot__" + std::string(52, 'C'),  // another prefix
      "VORBOOT_" + std::string(52, 'C'),
      "",
      std::string(300, ' ') + kCode,  // beyond the 256 bytes that are read
  };
  for (const auto& code : bad) {
    RunResult r = run({"redeem", "--code-stdin"}, code);
    EXPECT_EQ(r.err, "{\"error\":\"invalid authorization code\"}\n") << code;
  }
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(RedeemTest, RedeemsOnceAndAnswersFromTheProfileAfterwards) {
  service_.Script("/api/agent/redeem", {profileAnswer()});
  // Blanks, a tab and a line ending around the code, as a paste or a pipe may add them, are not
  // part of it.
  RunResult r = run({"redeem", "--code-stdin"}, "  \t" + kCode + "\r\n");
  ASSERT_EQ(r.code, 0) << r.err;
  Profile p;
  ASSERT_TRUE(readJSON(profilePath(dir_, kID), p).has_value());
  EXPECT_EQ(p.token, "agent-token-1");
  EXPECT_EQ(p.token_id, "tk1");
  EXPECT_EQ(modeOf(profilePath(dir_, kID)), 0600u);
  EXPECT_EQ(r.out, R"({"expires_at":")" + rfc3339(p.expires_at) +
                       R"(","state":"authorized","tunnel_id":")" + kID + "\"}\n");

  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /api/agent/redeem HTTP/1.1\r\n"));
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);
  // The record's name is made from a hash of the code, so the same code leads to the same file
  // again and the code itself does not appear in the folder.
  const std::string recordPath = dir_ + "/exchange-" + sha256Hex(kCode) + ".json";
  exchangeRecord rec;
  ASSERT_TRUE(readJSON(recordPath, rec).has_value());
  EXPECT_EQ(rec.tunnel_id, kID);
  // The key sent is the one in the record, which is what allows a retry to repeat it.
  EXPECT_EQ(reqs[0].body, R"({"code":")" + kCode + R"(","exchange_key":")" + rec.key +
                              R"(","label":"test-host"})");
  // The lock file stays behind after the command; its presence alone does not block the redemption
  // below.
  EXPECT_TRUE(fs::exists(recordPath + ".lock"));

  RunResult again = run({"redeem", "--code-stdin"}, kCode);
  EXPECT_EQ(again.out, r.out);
  // The count is unchanged: the second redemption did not reach the service.
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(RedeemTest, ARetryAfterANetworkFailureSendsTheSameKey) {
  env_.apiURL = "http://127.0.0.1:1";
  RunResult down = run({"redeem", "--code-stdin"}, kCode);
  EXPECT_EQ(down.err,
            "{\"error\":\"authorization request failed; retry the same code on this device\"}\n");
  // The key must be in the record even though the request failed, or the next attempt would have
  // to make up another.
  exchangeRecord rec;
  ASSERT_TRUE(readJSON(dir_ + "/exchange-" + sha256Hex(kCode) + ".json", rec).has_value());
  ASSERT_EQ(rec.key.size(), 52u);

  env_.apiURL = service_.Base();
  // Two attempts reach the service, one refused with 500 and one granted. The loop below checks
  // that both carried the key from the attempt that failed to connect.
  service_.Script("/api/agent/redeem", {Answer(500, ""), profileAnswer()});
  EXPECT_EQ(run({"redeem", "--code-stdin"}, kCode).err,
            "{\"error\":\"authorization failed (HTTP 500); retry or check the dashboard\"}\n");
  ASSERT_EQ(run({"redeem", "--code-stdin"}, kCode).code, 0);
  for (const auto& r : service_.Requests()) {
    EXPECT_NE(r.body.find("\"exchange_key\":\"" + rec.key + "\""), std::string::npos);
  }
  env_.apiURL = "no url";
  // Another code, because kCode has its profile by now and would be answered from it without using
  // the URL.
  EXPECT_EQ(run({"redeem", "--code-stdin"}, "vorboot_" + std::string(52, 'D')).err,
            "{\"error\":\"parse \\\"no url/api/agent/redeem\\\": invalid URL\"}\n");
}

TEST_F(RedeemTest, FailuresWriteNoProfile) {
  const std::string past = rfc3339(Time::Now().Add(-std::chrono::hours(1)));
  struct Case {
    std::string answer, error;
  };
  // As with login, a redirect is reported, not followed. The case with the id "x" has an expiry in
  // the future, so the id alone makes it incomplete. The 9000-character token is cut off at 8192
  // bytes, inside the string, so what is left does not parse.
  const Case cases[] = {
      {Answer(401, "{}"),
       "authorization code expired, revoked, or used on another device; generate a new code"},
      {Answer(404, ""), "authorization failed (HTTP 404); retry or check the dashboard"},
      {Answer(301, "", "Location: /x\r\n"),
       "authorization failed (HTTP 301); retry or check the dashboard"},
      {Answer(200, "[]"), "invalid authorization response; retry"},
      {Answer(200, ""), "invalid authorization response; retry"},
      {Answer(200, R"({"token":"t","tunnel_id":"x","expires_at":")" + rfc3339(expires_) + "\"}"),
       "incomplete authorization response"},
      {Answer(200, R"({"token":"t","tunnel_id":")" + std::string(kID) + R"(","expires_at":")" +
                       past + "\"}"),
       "incomplete authorization response"},
      {Answer(200, R"({"token":")" + std::string(9000, 'x') + "\"}"),
       "invalid authorization response; retry"},
  };
  for (const auto& c : cases) {
    // The same code serves for all cases, so a failed attempt must not use it up on this machine.
    service_.Script("/api/agent/redeem", {c.answer});
    RunResult r = run({"redeem", "--code-stdin"}, kCode);
    EXPECT_EQ(r.err, "{\"error\":\"" + c.error + "\"}\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(profilePath(dir_, kID))) << c.error;
  }
  // Only the first 8192 bytes count: a profile followed by much more is fine.
  service_.Script("/api/agent/redeem", {Answer(200, profileBody() + std::string(20000, ' '))});
  // The cut at 8192 bytes falls among the spaces here, so the profile before them is whole.
  EXPECT_EQ(run({"redeem", "--code-stdin"}, kCode).code, 0);
}

TEST_F(RedeemTest, ARunningTunnelKeepsItsProfileAndALockedCodeFailsAtOnce) {
  writeProfile(kID, "old-token");
  // A process that is still connecting protects its profile just as a connected one does.
  FakeProcess running(dir_, kID, "connecting");
  service_.Script("/api/agent/redeem", {profileAnswer(kID, "new-token")});
  EXPECT_EQ(run({"redeem", "--code-stdin"}, kCode).err,
            "{\"error\":\"this tunnel is already running locally; stop it before replacing its "
            "authorization\"}\n");
  Profile kept;
  ASSERT_TRUE(readJSON(profilePath(dir_, kID), kept).has_value());
  EXPECT_EQ(kept.token, "old-token");

  // Takes the lock that a redemption of this code would take. The command must give up at once,
  // not wait, since this test holds the lock until it ends.
  auto held = lockFile(dir_ + "/exchange-" + sha256Hex(kCode) + ".json.lock");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(run({"redeem", "--code-stdin"}, kCode).err,
            "{\"error\":\"exchange already running; retry shortly\"}\n");
}

}  // namespace
