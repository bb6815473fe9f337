/*
 * Runs the command line in-process against fake collaborators and checks exit codes, output text
 * and the calls made. The dispatch tests fill a Fake, hand its Deps to run through Dispatch and
 * compare the captured streams; what a command changes stays in the Fake, so later steps of a test
 * can build on earlier ones. The other tests call helpers directly: the tunnel ID splitter, the
 * boolean parser and the log formatter. Some tests change process-wide state, namely the log
 * output and the TZ variable, and must put it back before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "base/platform/platform.h"
#include "vorlo/cli/app.h"
#include "vorlo/cli/flags.h"
#include "vorlo/cli/log.h"

using namespace vorlo;
using namespace vorlo::cli;

namespace {

// Compared as a whole, alone or after an error line, so any change to the usage text must be made
// here too.
const std::string kUsage =
    "usage:\n"
    "  vorlo agent redeem --code-stdin | up/status/stop/logs --id <tunnel-id> --json\n"
    "  vorlo --token <client-token> --tunnel <id[,id...]>\n"
    "  vorlo\n"
    "  vorlo setup\n"
    "  vorlo connect\n"
    "  vorlo status\n"
    "  vorlo logout\n"
    "  vorlo --version\n";

// Collaborators that record what the commands asked of them.
struct Fake {
  // No value means that no config exists: load then answers ErrConfigNotFound. Save fills it and
  // delete empties it.
  std::optional<config::Config> stored;
  // A default Error tests as false and means no failure. Once set, it wins over a stored config.
  Error load_error;
  // The handshake fails unless a test clears this, so a direct-mode case in the table ends with
  // "handshake: boom" before anything is run.
  Error handshake_error = Error::New("boom");
  // Collaborators append here in call order. Loading and saving leave no entry, so an empty list
  // does not mean that the store was untouched.
  std::vector<std::string> calls;
  std::vector<std::string> handshake_ids;
  std::string connected_api_url;

  // The closures hold a pointer to this Fake, so it must outlive the returned deps and must not be
  // moved while they are in use.
  appDeps Deps() {
    appDeps d;
    d.newStore = [this]() -> Result<configStore> {
      configStore s;
      s.path = "/home/u/.config/vorlo/config.json";
      s.load = [this]() -> Result<config::Config> {
        if (load_error) return load_error;
        if (!stored) return config::ErrConfigNotFound;
        return *stored;
      };
      s.save = [this](const config::Config& c) -> Result<void> {
        stored = c;
        return {};
      };
      s.delete_ = [this]() -> Result<void> {
        calls.push_back("delete");
        stored.reset();
        return {};
      };
      return s;
    };
    d.setup = [this](const Context&, const configStore&) -> Result<void> {
      calls.push_back("setup");
      return {};
    };
    d.connectConfig = [this](const Context&, const config::Config& c) -> Result<void> {
      calls.push_back("connect");
      connected_api_url = c.APIURL;
      return {};
    };
    d.handshake = [this](const std::string&, const std::string& token,
                         const std::optional<std::vector<std::string>>& ids) -> Result<runner::HandshakeResponse> {
      calls.push_back("handshake " + token);
      // An absent list is recorded as an empty one, so the two cannot be told apart afterwards.
      handshake_ids = ids.value_or(std::vector<std::string>{});
      if (handshake_error) return handshake_error;
      runner::HandshakeResponse r;
      r.ServerAddr = "kiv.example:7000";
      return r;
    };
    d.runRunner = [this](const Context&, const runner::HandshakeResponse&) -> Result<void> {
      calls.push_back("run");
      return {};
    };
    return d;
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// The streams are read after run has returned, which is why the code is stored first. Deps are
// built afresh for each call, yet the Fake keeps its state between calls.
Outcome Dispatch(Fake& fake, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = run(Context::Background(), args, &out, &err, fake.Deps());
  return {code, out.str(), err.str()};
}

config::Config SomeConfig() {
  config::Config c;
  c.APIURL = "https://elsewhere.example";
  c.ClientToken = "tok";
  c.TunnelIDs = std::vector<std::string>{"t1", "t2"};
  // The time is 06:07:08.5 at two hours east of UTC. The status test expects it as 04:07:08Z, so
  // both the shift to UTC and the dropped fraction are checked.
  c.CreatedAt = Time::Date(2024, 3, 5, 6, 7, 8, 500000000, 2 * 3600);
  return c;
}

}  // namespace

// The codes follow one rule: 0 for success, version and help, 1 for a command that failed, and 2
// for a command line that makes no sense. With no arguments a stored config leads to connect and a
// missing one to setup. Help exits with 0 although its text goes to the error stream.
TEST(Dispatch, OptionsCommandsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    bool configured;
    int code;
    std::string out, err;
    std::vector<std::string> calls;
  };
  const std::string version = "Vorlo CLI 1.4.0\n";
  // Several rows turn on small differences. An option that is given counts even when its value is
  // empty, so "--token=" before connect is a usage error. Options end at the first plain word, so
  // "--version yes" still prints the version. A true version option wins over what follows, while
  // "--version=0 agent" is refused although "agent" alone reaches the agent command. Command names
  // are case-sensitive, as "Agent" shows.
  const Case cases[] = {
      {{}, true, 0, "", "", {"connect"}},
      {{}, false, 0, "", "", {"setup"}},
      {{"setup"}, true, 0, "", "", {"setup"}},
      {{"connect"}, true, 0, "", "", {"connect"}},
      {{"connect"}, false, 1, "", "no config found; run \"vorlo setup\" first\n", {}},
      {{"--", "connect"}, true, 0, "", "", {"connect"}},
      {{"--version", "connect"}, true, 0, version, "", {}},
      {{"--version", "--token", "x"}, true, 0, version, "", {}},
      {{"-version=T"}, true, 0, version, "", {}},
      {{"connect", "--token", "x"}, true, 2, "", kUsage, {}},
      {{"--token=", "connect"}, true, 2, "", kUsage, {}},
      {{"--version=false"}, true, 2, "", kUsage, {}},
      {{"--token", "x"}, true, 2, "", kUsage, {}},
      {{"--token", "x", "--tunnel", "a", "extra"}, true, 2, "", kUsage, {}},
      {{"--token", "x", "--token=", "--tunnel", "a"}, true, 2, "", kUsage, {}},  // later value wins
      {{"--token", "t", "--tunnel", " , "}, true, 2, "", "at least one tunnel id is required\n" + kUsage, {}},
      {{"--tunnel", "a, b", "-token", "t"}, true, 1, "", "handshake: boom\n", {"handshake t"}},
      {{"Agent"}, true, 2, "", kUsage, {}},
      {{"--version=0", "agent"}, true, 2, "", kUsage, {}},
      {{"status", "extra"}, true, 2, "", kUsage, {}},
      {{"-"}, true, 2, "", kUsage, {}},
      {{"bogus"}, true, 2, "", kUsage, {}},
      {{"-h"}, true, 0, "", kUsage, {}},
      {{"--help", "status"}, true, 0, "", kUsage, {}},
      {{"--bogus"}, true, 2, "", "flag provided but not defined: -bogus\n" + kUsage, {}},
      {{"-bogus=1", "status"}, true, 2, "", "flag provided but not defined: -bogus\n" + kUsage, {}},
      {{"--token"}, true, 2, "", "flag needs an argument: -token\n" + kUsage, {}},
      {{"---token=x"}, true, 2, "", "bad flag syntax: ---token=x\n" + kUsage, {}},
      {{"--=x"}, true, 2, "", "bad flag syntax: --=x\n" + kUsage, {}},
      {{"--version=yes"}, true, 2, "", "invalid boolean value \"yes\" for -version: parse error\n" + kUsage, {}},
      {{"--version", "yes"}, true, 0, version, "", {}},  // "yes" is no value of the bool: a word
      {{"agent"}, true, 1, "",
       "{\"error\":\"usage: vorlo agent login [--wait] [--new] | redeem --code-stdin | "
       "up/status/stop/logs --id \\u003ctunnel-id\\u003e [--json]\"}\n",
       {}},
  };
  for (const auto& c : cases) {
    std::string name;
    // Brackets keep the argument borders visible in a failure message: "--token" and "x" print as
    // [--token][x].
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // A new Fake per case keeps calls and a changed config from leaking into the next one.
    Fake fake;
    if (c.configured) fake.stored = SomeConfig();
    const Outcome o = Dispatch(fake, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(Dispatch, DirectModeAndConnectDetails) {
  Fake fake;
  fake.stored = SomeConfig();
  ASSERT_EQ(Dispatch(fake, {"connect"}).code, 0);
  EXPECT_EQ(fake.connected_api_url, defaultAPIURL());  // the stored URL is never used

  // Direct mode: both IDs in order, log records on the log output, then the run.
  std::ostringstream log;
  // The log output is process-wide and now points at a local stream. It must be reset before that
  // stream goes out of scope, or later log lines would write to a dead object.
  SetLogOutput(&log);
  // The connect above left its entry in the list, so it is cleared before the direct-mode calls
  // are compared.
  fake.calls.clear();
  fake.handshake_error = {};
  // The ID text splits at the commas into " a ", " ", "b" and "". Trimming and dropping the empty
  // parts leaves a and b.
  const Outcome o = Dispatch(fake, {"--token", "t", "--tunnel", " a , ,b,"});
  SetLogOutput(nullptr);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(fake.handshake_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"handshake t", "run"}));
  // The search starts at the level because the text before it holds the current time.
  EXPECT_NE(log.str().find(" level=INFO msg=\"handshake ok\" server=kiv.example:7000 proxies=0\n"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find(" level=INFO msg=\"vorlo starting\" kivs=kiv.example:7000 proxies=0\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("Tunnel access information"), std::string::npos);

  // A load failure other than "not found" stops default and connect.
  fake.load_error = Error::New("parse config \"x\": bad");
  // An unreadable config must not be taken for a missing one: with no arguments a missing config
  // starts setup, whereas this has to end with code 1.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"connect"}}) {
    const Outcome bad = Dispatch(fake, args);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "load config: parse config \"x\": bad\n");
  }

  // Missing collaborators fail plainly.
  std::ostringstream out, err;
  // An appDeps with nothing filled in must give an error message rather than a call to an unset
  // function. The version needs no collaborators, and the call below also passes null streams.
  EXPECT_EQ(run(Context::Background(), {"setup"}, &out, &err, appDeps{}), 1);
  EXPECT_EQ(err.str(), "setup: config store not configured\n");
  EXPECT_EQ(run(Context::Background(), {"--version"}, nullptr, nullptr, appDeps{}), 0);
}

TEST(Dispatch, SplitTunnelIDs) {
  auto ids = splitTunnelIDs(" a ,,\u3000, b\t,");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  auto dup = splitTunnelIDs("x,x");
  // Duplicates are kept, so a caller that needs distinct IDs has to remove them itself.
  EXPECT_EQ(*dup, (std::vector<std::string>{"x", "x"}));
  for (const char* none : {"", " , ,\n", ","}) {
    auto r = splitTunnelIDs(none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "at least one tunnel id is required");
  }
}

// One Fake runs through the whole sequence: a full config, an empty one, logout, and status with
// nothing stored. The steps depend on this order.
TEST(StatusLogout, ExactOutput) {
  Fake fake;
  fake.stored = SomeConfig();
  Outcome o = Dispatch(fake, {"status"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "Config path: /home/u/.config/vorlo/config.json\n"
                   "API URL: " + defaultAPIURL() + "\n"
                   "Tunnels: 2\n"
                   "Tunnel IDs: t1, t2\n"
                   "Created at: 2024-03-05T04:07:08Z\n"
                   "Token present: yes\n");

  // An empty config still counts as found. Its zero time prints as year 1, and the empty ID list
  // leaves a space at the end of its line.
  fake.stored = config::Config{};
  o = Dispatch(fake, {"status"});
  EXPECT_EQ(o.out, "Config path: /home/u/.config/vorlo/config.json\n"
                   "API URL: " + defaultAPIURL() + "\n"
                   "Tunnels: 0\n"
                   "Tunnel IDs: \n"
                   "Created at: 0001-01-01T00:00:00Z\n"
                   "Token present: no\n");

  o = Dispatch(fake, {"logout"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_FALSE(fake.stored.has_value());
  o = Dispatch(fake, {"logout"});  // nothing to delete is fine
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out + o.err, "");

  o = Dispatch(fake, {"status"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "no config found; run \"vorlo setup\" first\n");
  fake.load_error = Error::New("read config \"p\": denied");
  o = Dispatch(fake, {"status"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "load config: read config \"p\": denied\n");

  // Without a store, and with a failing delete.
  std::ostringstream out, err;
  // Both calls write to the same error stream, so the check below covers their two lines in this
  // order.
  EXPECT_EQ(runStatus(out, err, appDeps{}), 1);
  EXPECT_EQ(runLogout(out, err, appDeps{}), 1);
  EXPECT_EQ(err.str(), "load config: config store not configured\nlogout: config store not configured\n");
  appDeps failing = fake.Deps();
  failing.newStore = [] {
    configStore s;
    // Only the delete operation is set on this store, so the case also holds logout to working
    // without load or a path.
    s.delete_ = []() -> Result<void> { return Error::New("delete config \"p\": busy"); };
    return Result<configStore>(s);
  };
  std::ostringstream err2;
  EXPECT_EQ(runLogout(out, err2, failing), 1);
  EXPECT_EQ(err2.str(), "logout: delete config \"p\": busy\n");
  EXPECT_EQ(out.str(), "");
}

TEST(Flags, BooleanTexts) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The start value is the opposite of the expected one, so a parser that reports success
    // without writing the result fails the test.
    bool v = false;
    EXPECT_TRUE(ParseBool(t, v) && v) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBool(f, v) && !v) << f;
  }
  // Mixed case such as "tRUE" is refused: just the lower-case, upper-case and capitalised
  // spellings count.
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    bool v;
    EXPECT_FALSE(ParseBool(bad, v)) << bad;
  }
}

TEST(Log, TimeCarriesTheLocalOffset) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid once the variable is
  // changed.
  const std::string saved = old_tz ? old_tz : "";
  platform::SetEnv("TZ", "UTC");
  ::tzset();
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714979289042));
  EXPECT_EQ(FormatLogLine(when, "INFO", "handshake ok", {{"server", "kiv.example:7000"}, {"proxies", 2}}),
            "time=2024-05-06T07:08:09.042Z level=INFO msg=\"handshake ok\" server=kiv.example:7000 proxies=2\n");
  // POSIX counts offsets in TZ as positive to the west, so +05:30 here is printed as -05:30.
  // 07:08:09.042 less five and a half hours is 01:38:09.042.
  platform::SetEnv("TZ", "XST+05:30");  // five and a half hours west of UTC
  ::tzset();
  EXPECT_EQ(FormatLogLine(when, "INFO", "x", {}), "time=2024-05-06T01:38:09.042-05:30 level=INFO msg=x\n");
  // An unset variable is removed again and not set to an empty text. The checks above are EXPECTs,
  // so a mismatch there still reaches this line.
  if (old_tz) platform::SetEnv("TZ", saved); else platform::UnsetEnv("TZ");
  ::tzset();
}

// A value is quoted when it is empty or holds a space, an equals sign, a quote, a control
// character, a non-breaking space or a byte that is not valid UTF-8. A backslash alone does not
// cause quoting, and printable non-ASCII text stays as it is.
TEST(Log, LineFormatAndQuoting) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "plain"}, {"", "\"\""}, {"a b", "\"a b\""}, {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"C:\\dir", "C:\\dir"}, {"tab\there", "\"tab\\there\""},
      {"隧道", "隧道"}, {"nb\u00a0sp", "\"nb\\u00a0sp\""}, {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.want) << c.in;

  std::ostringstream out;
  SetLogOutput(&out);
  // The newline at the end belongs to the caller's text and must not appear inside the message;
  // the record is written at INFO level.
  PlainLog("library says hi\n");
  SetLogOutput(nullptr);
  EXPECT_NE(out.str().find(" level=INFO msg=\"library says hi\"\n"), std::string::npos) << out.str();
}
