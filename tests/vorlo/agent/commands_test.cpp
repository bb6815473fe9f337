// up, status, stop and logs in process, with stand-ins for the background process.
#include "vorlo/agent/commands.h"

#include <future>

#include "agent_testutil.h"

using namespace agenttest;

namespace {

class Commands : public AgentTest {
 protected:
  // The base SetUp comes first, since it makes the folder that writeProfile fills. The short times
  // let a test run into a deadline after 300 ms.
  void SetUp() override {
    AgentTest::SetUp();
    profile_ = writeProfile(kID, "TOKEN-XYZ-123");
    env_.timing.readyTimeout = 300ms;
    env_.timing.readyPoll = 20ms;
    env_.timing.stopWait = 300ms;
    env_.timing.stopPoll = 20ms;
    env_.program = "/bin/true";  // "starts" and ends at once, answering nothing
  }
  std::string log() const { return logPath(dir_, kID); }
  // The status line expected when no process answers for the tunnel.
  std::string stoppedLine() const {
    return "{\"tunnel_id\":\"" + std::string(kID) +
           "\",\"state\":\"stopped\",\"local_reachable\":false,\"public_reachability\":\"not_"
           "checked\","
           "\"log_path\":\"" +
           log() + "\"}\n";
  }
  Profile profile_;
};

TEST_F(Commands, LogsReturnTheTailWithTheTokenBlanked) {
  // Nothing has been started yet, so there is no log file, and the failure to open it is passed on
  // with its path.
  EXPECT_EQ(run({"logs", "--id", kID}).err,
            "{\"error\":\"open " + log() + ": no such file or directory\"}\n");

  ASSERT_FALSE(
      platform::WriteFileAtomic(log(), "line TOKEN-XYZ-123 and TOKEN-XYZ-123TOKEN-XYZ-123\n"));
  EXPECT_EQ(run({"logs", "--id", kID}).out,
            "{\"logs\":\"line [redacted] and [redacted][redacted]\\n\",\"tunnel_id\":\"" +
                std::string(kID) + "\"}\n");

  // 100000 bytes: exactly the last 32768 come back.
  std::string big;
  // The loop overshoots and resize cuts back to exactly 100000 bytes, so the tail is known to
  // start at byte 67232, in the middle of the text and without regard to line starts.
  for (int i = 0; big.size() < 100000; i++) big += "line " + std::to_string(i) + "\n";
  big.resize(100000);
  ASSERT_FALSE(platform::WriteFileAtomic(log(), big));
  RunResult r = run({"logs", "--id", kID});
  ASSERT_EQ(r.code, 0);
  std::string expected;
  json::AppendString(expected, big.substr(100000 - 32768));
  EXPECT_EQ(r.out, "{\"logs\":" + expected + ",\"tunnel_id\":\"" + kID + "\"}\n");

  // A tail that begins inside the token shows none of it: here it starts at the token's 6th byte.
  const std::string cut = std::string(40000, 'y') + "TOKEN-XYZ-123" + std::string(32760, 'x');
  // The file has 40000 + 13 + 32760 = 72773 bytes, so the last 32768 start at 40005, five bytes
  // into the token. The eight token bytes left in the tail must come back as one "[redacted]",
  // although they no longer match the whole token.
  ASSERT_FALSE(platform::WriteFileAtomic(log(), cut));
  r = run({"logs", "--id", kID});
  EXPECT_EQ(r.out, "{\"logs\":\"[redacted]" + std::string(32760, 'x') + "\",\"tunnel_id\":\"" +
                       kID + "\"}\n");
}

TEST_F(Commands, UpLeavesARunningTunnelAlone) {
  env_.program = "/nonexistent/vorlo";  // anything started would fail loudly
  {
    // The inner scope ends this process before the next one writes its own address to the same
    // runtime file.
    FakeProcess connected(dir_, kID, "connected");
    RunResult r = run({"up", "--id", kID});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"state\":\"connected\""), std::string::npos) << r.out;
  }
  FakeProcess connecting(dir_, kID, "connecting");
  RunResult r = run({"up", "--id", kID, "--background"});
  // A process that is still connecting is left alone as well, but up then prints its state and
  // fails, whereas a connected one counts as success.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\"state\":\"connecting\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "{\"error\":\"tunnel process is already running; inspect status and logs\"}\n");
}

TEST_F(Commands, UpRefusesAnExpiredAuthorizationAndReportsStartErrors) {
  writeProfile(kID, "t", Time::Now().Add(-1s));
  EXPECT_EQ(run({"up", "--id", kID}).err,
            "{\"error\":\"authorization expired; generate a new code in the dashboard\"}\n");
  // A profile with the default expiry, a day ahead, gets up past the check of the expiry and on to
  // starting the program.
  writeProfile(kID, "t");
  env_.program = dir_ + "/no-such-program";
  RunResult r = run({"up", "--id", kID});
  EXPECT_EQ(r.code, 1);
  // Looks for the program's name alone, as the rest of the text is not what this test is about.
  EXPECT_NE(r.err.find("no-such-program"), std::string::npos) << r.err;
}

TEST_F(Commands, UpRotatesOnlyLogsAboveFiveMiBAndGivesUpAtTheDeadline) {
  // Exactly the limit: the log must stay where it is. One byte more, further down, moves it aside.
  ASSERT_FALSE(platform::WriteFileAtomic(log(), std::string(kLogRotateBytes, 'a')));
  RunResult r = run({"up", "--id", kID});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, stoppedLine());
  // The text says 25 seconds whatever readyTimeout is; here up gave up after 300 ms.
  EXPECT_EQ(r.err,
            "{\"error\":\"connection not ready within 25 seconds; inspect status and logs "
            "(background process may still be connecting)\"}\n");
  EXPECT_EQ(fs::file_size(log()), kLogRotateBytes);
  EXPECT_FALSE(fs::exists(log() + ".previous"));

  ASSERT_FALSE(platform::WriteFileAtomic(log(), std::string(kLogRotateBytes + 1, 'b')));
  // An older ".previous" must give way to the log being rotated: its five bytes are replaced by
  // kLogRotateBytes + 1.
  ASSERT_FALSE(platform::WriteFileAtomic(log() + ".previous", "older"));
  run({"up", "--id", kID});
  EXPECT_EQ(fs::file_size(log() + ".previous"), kLogRotateBytes + 1);
  ASSERT_TRUE(fs::exists(log()));
  // The new log is empty because /bin/true writes nothing.
  EXPECT_EQ(fs::file_size(log()), 0u);
  EXPECT_EQ(modeOf(log()), 0600u);
}

TEST_F(Commands, UpReportsAnErrorStateAndACancelledWait) {
  // A "child" that becomes a process in state error as soon as it is started.
  std::unique_ptr<FakeProcess> child;
  env_.program = "/bin/true";
  // Long enough that the first half ends because of the reported state and the second because of
  // the cancellation, not at the deadline.
  env_.timing.readyTimeout = 10s;
  std::thread starter([&] {
    // Stands in for the background process appearing while up waits.
    std::this_thread::sleep_for(50ms);
    child = std::make_unique<FakeProcess>(dir_, kID, "error");
  });
  RunResult r = run({"up", "--id", kID});
  // Joined before `child` is used again, since the other thread assigns it.
  starter.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\"state\":\"error\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "{\"error\":\"tunnel connection failed; inspect logs\"}\n");
  child.reset();
  // FakeProcess leaves its runtime file behind. It is removed here so that the second half starts
  // with no trace of a process.
  ASSERT_FALSE(platform::RemoveFile(runtimePath(dir_, kID)));

  // Calls up directly, because run passes a background context that the test has no way to cancel.
  Context ctx = Context::Background().WithCancel();
  std::ostringstream out;
  auto waiting =
      std::async(std::launch::async, [&] { return up(ctx, dir_, out, profile_, realEnv(env_)); });
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  // With a ready timeout of 10 s, coming back within 5 s can be put down to the cancellation.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
  EXPECT_EQ(out.str(), "");
}

TEST_F(Commands, StopAnswersStoppedWhenNothingRunsAndGivesUpOnAProcessThatStays) {
  RunResult idle = run({"stop", "--id", kID});
  EXPECT_EQ(idle.code, 0);
  EXPECT_EQ(idle.out, "{\"state\":\"stopped\",\"tunnel_id\":\"" + std::string(kID) + "\"}\n");

  FakeProcess stubborn(dir_, kID, "connected");  // says "stopping" and keeps running
  RunResult r = run({"stop", "--id", kID});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "{\"error\":\"stop requested; process has not exited yet\"}\n");
  EXPECT_EQ(r.out, "");
  // Giving up is not enough: the process must really have received the stop request.
  bool asked = false;
  for (const auto& s : stubborn.Seen()) asked = asked || s.head.starts_with("POST /stop ");
  EXPECT_TRUE(asked);
  // A stop that fails leaves the runtime file in place, so status still finds the process.
  EXPECT_NE(run({"status", "--id", kID}).out.find("\"state\":\"connected\""), std::string::npos);
}

TEST_F(Commands, StopPassesOnTheControlErrorOfAProcessThatStillAnswers) {
  // Status works but the stop request is refused.
  testsupport::LocalService half([](const testsupport::SeenRequest& r) {
    if (r.head.starts_with("GET /status ")) {
      return testsupport::Answer(
          200, "{\"tunnel_id\":\"" + std::string(kID) + "\",\"state\":\"connected\"}");
    }
    return testsupport::Answer(500, "");
  });
  ASSERT_TRUE(writeJSON(runtimePath(dir_, kID),
                        runtimeState{"127.0.0.1:" + std::to_string(half.Port()), "S"})
                  .has_value());
  // Since status still answers, the failed stop request may not be taken for a process that has
  // gone; its error comes back instead of "stopped". Any refusal will do here, even a 500.
  EXPECT_EQ(run({"stop", "--id", kID}).err, "{\"error\":\"runtime authentication failed\"}\n");
}

}  // namespace
