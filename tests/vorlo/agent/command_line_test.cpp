// The agent command line: options, dispatch order, error answers, the agent directory.
#include "agent_testutil.h"

using namespace agenttest;

namespace {

class CommandLine : public AgentTest {};

TEST_F(CommandLine, NoArgumentsAnswersTheUsageAsAnEscapedErrorObject) {
  RunResult r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "{\"error\":\"usage: vorlo agent login [--wait] [--new] | redeem --code-stdin | "
            "up/status/stop/logs --id \\u003ctunnel-id\\u003e [--json]\"}\n");
}

// The expected error tells which check comes first: options, positional arguments, the flag that
// redeem needs, the id, the profile, and last the command name. So "bogus" alone is told about the
// id, "bogus" with an unknown id about the profile, and just with a good profile that the command
// is unknown.
TEST_F(CommandLine, ErrorsInDispatchOrder) {
  writeProfile(kID);
  // A profile file that belongs to another tunnel, one without a token, one that is not JSON.
  writeProfile(kOtherID);
  const std::string wrongOwner = "1b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";
  const std::string noToken = "2b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";
  const std::string garbage = "3b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";
  ASSERT_TRUE(writeJSON(profilePath(dir_, wrongOwner), Profile{"t", "", kID, {}}).has_value());
  ASSERT_TRUE(writeJSON(profilePath(dir_, noToken), Profile{"", "", noToken, {}}).has_value());
  // WriteFileAtomic gives back an error when it fails, so false means that the file was written.
  ASSERT_FALSE(platform::WriteFileAtomic(profilePath(dir_, garbage), "{\"token\":"));
  // The same UUID as kID in capitals. A profile for kID exists, so the refusal shows that the id
  // is not folded to lower case before the check.
  const std::string upper = "0B5C6A50-3F3E-4F57-9A43-6F0F3C1D2E10";
  const std::string missing = "9b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A switch takes its value after "=" alone, so in "--wait false" the second word is a positional
  // argument. A profile that cannot be parsed counts as not found, while one that parses but has
  // another tunnel's id or no token is invalid. "Status" shows that command names are
  // case-sensitive.
  const Case cases[] = {
      {{"status", "-h"}, "invalid agent arguments"},
      {{"status", "--help"}, "invalid agent arguments"},
      {{"status", "--bogus"}, "invalid agent arguments"},
      {{"status", "--id"}, "invalid agent arguments"},
      {{"login", "--wait=maybe"}, "invalid agent arguments"},
      {{"status", "--id", kID, "extra"}, "unexpected positional arguments"},
      {{"status", "--", "--id", kID}, "unexpected positional arguments"},
      {{"login", "--wait", "false"}, "unexpected positional arguments"},
      {{"redeem"}, "redeem requires --code-stdin"},
      {{"redeem", "--code-stdin=false", "--id", kID}, "redeem requires --code-stdin"},
      {{"status"}, "a canonical tunnel UUID is required via --id"},
      {{"status", "--id", upper}, "a canonical tunnel UUID is required via --id"},
      {{"status", "--id=" + missing}, "profile not found; redeem the authorization code first"},
      {{"bogus", "--id", missing}, "profile not found; redeem the authorization code first"},
      {{"bogus"}, "a canonical tunnel UUID is required via --id"},
      {{"status", "--id", garbage}, "profile not found; redeem the authorization code first"},
      {{"status", "--id", wrongOwner}, "invalid profile"},
      {{"status", "--id", noToken}, "invalid profile"},
      {{"bogus", "--id", kID}, "unknown agent command"},
      {{"Status", "-id", kID}, "unknown agent command"},
      {{"--id", kID, "status"}, "unexpected positional arguments"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, 1) << joined;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_EQ(r.err, "{\"error\":\"" + c.error + "\"}\n") << joined;
  }
}

TEST_F(CommandLine, OptionSpellingsAndNoEffectFlags) {
  writeProfile(kID);
  // The plain spelling sets the yardstick: the others below must print the very same bytes.
  // Between them they cover one and two dashes, several ways to write a truth value, a closing
  // "--", and switches of other commands, which status accepts without effect.
  const std::string stopped = run({"status", "--id", kID}).out;
  ASSERT_NE(stopped.find("\"state\":\"stopped\""), std::string::npos) << stopped;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "-id", kID},
           {"status", "--id=" + std::string(kID)},
           {"status", "-id=" + std::string(kID), "--json=false"},
           {"status", "--json=0", "--background=F", "--id", kID, "--"},
           {"status", "--wait", "--new=TRUE", "--code-stdin=t", "--id", kID},
       }) {
    RunResult r = run(args);
    EXPECT_EQ(r.code, 0) << args[1] << " " << r.err;
    EXPECT_EQ(r.out, stopped);
  }
}

TEST_F(CommandLine, TheAgentDirectoryIsMadeOwnerOnlyBeforeAnyCommand) {
  // The folder is made beforehand with mode 0755, so the test shows that an existing folder is
  // tightened too. The command itself then fails for want of an id, which places the change of
  // mode before that check.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  RunResult r = run({"nothing-known"});
  EXPECT_EQ(r.err, "{\"error\":\"a canonical tunnel UUID is required via --id\"}\n");
  EXPECT_EQ(modeOf(dir_), 0700u);

  // Without any configuration folder the command fails with that error, unchanged.
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  // No profile was written in this test, so getting this error instead of "profile not found"
  // shows that the folder is settled first.
  RunResult bad = run({"status", "--id", kID});
  EXPECT_EQ(bad.err, "{\"error\":\"path in $XDG_CONFIG_HOME is relative\"}\n");
}

TEST_F(CommandLine, StatusWithoutAProcessReportsStopped) {
  writeProfile(kID);
  RunResult r = run({"status", "--id", kID});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The whole line is compared, so the order of the keys counts as well. The log path is reported
  // although no log has been written yet.
  EXPECT_EQ(r.out, "{\"tunnel_id\":\"" + std::string(kID) +
                       "\",\"state\":\"stopped\",\"local_reachable\":false,"
                       "\"public_reachability\":\"not_checked\",\"log_path\":\"" +
                       dir_ + "/" + kID + ".log\"}\n");
}

}  // namespace
