#include "vorlo/runner/observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "local_services.h"

using namespace vorlo;
using namespace vorlo::runner;
using testsupport::Answer;
using testsupport::SeenRequest;
using testsupport::LocalService;

namespace {

// The name is what ties a proxy to its status record, so the other fields can stay at their
// defaults.
ProxyCfg Named(std::string name) {
  ProxyCfg p;
  p.Name = std::move(name);
  return p;
}

// Collects callback values; waits for a number of them.
struct Judgments {
  // Guards values: the observer's thread adds to it while the test's thread waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> values;
  void Add(bool v) {
    std::lock_guard l(mu);
    values.push_back(v);
    cv.notify_all();
  }
  // Returns a copy taken under the lock. It can hold more than n values if further ticks came in,
  // or fewer if the ten seconds ran out.
  std::vector<bool> WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return values.size() >= n; });
    return values;
  }
};

// kNone makes the lookup return an empty probe, kLive a probe that answers false, and kClosed one
// that answers true.
enum class Session { kNone, kLive, kClosed };

// Runs the observer against a fake admin API until it has judged `ticks` times.
std::vector<bool> Observe(LocalService& admin, Session session, const HandshakeResponse& resp, size_t ticks = 2) {
  Judgments j;
  const Context ctx = Context::Background().WithCancel();
  ObserverSettings s{static_cast<uint16_t>(admin.Port()), "pw", std::chrono::milliseconds(20)};
  SessionLookup lookup = [session]() -> ClosedDoneProbe {
    if (session == Session::kNone) return {};
    return [session] { return session == Session::kClosed; };
  };
  // The thread uses the locals of this function by reference, so it must be joined before they go
  // out of scope.
  std::thread t([&] { observeReadiness(ctx, lookup, s, resp, [&](bool v) { j.Add(v); }); });
  // The values are taken before the cancellation, so a verdict from a poll that it interrupts does
  // not get in.
  auto values = j.WaitFor(ticks);
  ctx.Cancel();
  t.join();
  return values;
}

const char* kBothRunning =
    R"({"tcp":[{"name":"ssh","type":"tcp","status":"running","err":""}],)"
    R"("http":[{"name":"web","status":"running"},{"name":"other","status":"running"}],"stcp":[]})";

}  // namespace

TEST(Observer, JudgesEveryTickFromTheStatusDocument) {
  HandshakeResponse two;
  two.Proxies = {Named("ssh"), Named("web")};
  // Two proxies share one name, to show that a single running record satisfies both.
  HandshakeResponse twins;
  twins.Proxies = {Named("a"), Named("a")};
  struct Case {
    const char* what;
    std::string answer;
    Session session;
    HandshakeResponse resp;
    bool ready;
  };
  // Ready needs a live session, a 200 answer that parses, at least one proxy, and a record with
  // status "running" for each proxy name. Most cases below break one of these conditions.
  const std::vector<Case> cases = {
      {"both running, unrelated records ignored", Answer(200, kBothRunning), Session::kLive, two, true},
      {"trailing bytes after the document", Answer(200, std::string(kBothRunning) + "\nxx"), Session::kLive, two, true},
      {"one start error", Answer(200, R"({"tcp":[{"name":"ssh","status":"running"}],)"
                                      R"("http":[{"name":"web","status":"start error"}]})"),
       Session::kLive, two, false},
      {"one missing", Answer(200, R"({"tcp":[{"name":"ssh","status":"running"}]})"), Session::kLive, two, false},
      {"status text compared exactly", Answer(200, R"({"tcp":[{"name":"ssh","status":"Running"},)"
                                                   R"({"name":"web","status":"running"}]})"),
       Session::kLive, two, false},
      {"one record counts for two proxies of one name", Answer(200, R"({"tcp":[{"name":"a","status":"running"}]})"),
       Session::kLive, twins, true},
      {"no proxies in the handshake", Answer(200, R"({"tcp":[]})"), Session::kLive, HandshakeResponse{}, false},
      {"wrong password", Answer(401, kBothRunning), Session::kLive, two, false},
      {"not JSON", Answer(200, "<html>"), Session::kLive, two, false},
      {"not a status document", Answer(200, R"({"tcp":{"name":"ssh"}})"), Session::kLive, two, false},
      {"session ended", Answer(200, kBothRunning), Session::kClosed, two, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalService admin([&](const SeenRequest&) { return c.answer; });
    const auto values = Observe(admin, c.session, c.resp);
    // Each collected verdict must agree, not just the last, so a state that flips between ticks
    // fails too.
    for (const bool v : values) EXPECT_EQ(v, c.ready);
    const auto seen = admin.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen[0].head.starts_with("GET /api/status HTTP/1.1\r\n")) << seen[0].head;
    EXPECT_NE(seen[0].head.find("\r\nAuthorization: Basic YWdlbnQ6cHc=\r\n"), std::string::npos);
  }
}

TEST(Observer, NoSessionNoRequestAndPromptEnd) {
  HandshakeResponse two;
  two.Proxies = {Named("ssh"), Named("web")};
  LocalService admin([](const SeenRequest&) { return Answer(200, kBothRunning); });
  const auto values = Observe(admin, Session::kNone, two, 3);
  // The expected list takes its length from the result, since more than three ticks may have
  // passed. An absent session still gives a false verdict on each tick.
  EXPECT_EQ(values, std::vector<bool>(values.size(), false));
  EXPECT_GE(values.size(), 3u);
  EXPECT_TRUE(admin.Seen().empty());

  // A poll in flight is cut short by the cancellation: the observer ends at once even though the
  // admin API never answers.
  LocalService silent([](const SeenRequest&) { return std::string(); });
  Judgments j;
  const Context ctx = Context::Background().WithCancel();
  ObserverSettings s{static_cast<uint16_t>(silent.Port()), "pw", std::chrono::milliseconds(10)};
  std::thread t([&] {
    // The probe answers false, meaning the session is live; otherwise the observer would not send
    // the request that this part needs.
    observeReadiness(ctx, [] { return ClosedDoneProbe([] { return false; }); }, s, two,
                     [&](bool v) { j.Add(v); });
  });
  while (silent.Seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock starts once the request has reached the server, so the time measured is that of
  // interrupting a poll in flight.
  const auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The interrupted poll still delivers one false verdict, and no second one follows.
  EXPECT_EQ(j.WaitFor(1), std::vector<bool>{false});
}
