// Agent mode as automation runs it: the real program against the dev service, with the background
// process started by `up` and a real local service behind the tunnel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "local_services.h"
#include "vorlo_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The one tunnel these tests use. It goes into the dev service's tunnel definition, the `--id`
// arguments, the names of the agent's files and the process search below, so these must stay the
// same value.
constexpr char kID[] = "7c2a9e4b-1d3f-4e5a-8b6c-9d0e1f2a3b4c";

// Process IDs of the background processes of this test's agent directory.
std::vector<pid_t> ServeProcesses(const std::string& home) {
  // Matches on command line and environment instead of on a recorded process ID, so a process is
  // found even when its runtime record is missing or stale. The environment check keeps tests that
  // run in parallel with the same kID from counting or killing each other's processes.
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process directories in /proc have purely numeric names; entries such as "self" or "meminfo"
    // are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, environ, pid, comm, state;
    try {  // the process may end while it is looked at
      std::ifstream cmd(e.path() / "cmdline"), env(e.path() / "environ"), stat(e.path() / "stat");
      // The iterators read the file buffers directly, so a read error can surface as an exception
      // instead of a stream flag. A file that cannot be opened just gives an empty string, which
      // fails the matches below.
      cmdline.assign(std::istreambuf_iterator<char>(cmd), {});
      environ.assign(std::istreambuf_iterator<char>(env), {});
      // The first three fields of stat are the process ID, the command name in parentheses and the
      // one-letter state.
      stat >> pid >> comm >> state;
    } catch (const std::exception&) {
      continue;
    }
    // Arguments in cmdline are separated by NUL bytes, so the pattern contains them and needs an
    // explicit length: 6 for "agent" with its NUL, 6 for "serve", 5 for "--id", 17 together.
    // Without the length the string would end after "agent".
    if (cmdline.find(std::string("agent\0serve\0--id\0", 17) + kID) == std::string::npos) continue;
    // The closing NUL makes the whole value match, so a home that ends in "/a" is not confused
    // with a longer path that merely starts the same way.
    if (environ.find("XDG_CONFIG_HOME=" + home + "/config" + '\0') == std::string::npos) continue;
    // A zombie has already ended and just waits for its parent to collect it. Counting it would
    // keep the wait loops in the signal tests running.
    if (state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// Text that is not exactly one JSON object gives an empty object instead of an exception, so bad
// program output shows up as a failed comparison on a field.
boost::json::object ParseLine(const std::string& line) {
  boost::json::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// A missing key and a value that is not a string both give "", so a test that needs the field to
// be present has to check for a non-empty result.
std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// Gives each test its own echo service, public port, home directory and dev service. The members
// are built before SetUp runs, which startService relies on for the echo address and the port.
// Commands run as separate processes and share state through the files below home and through the
// dev service.
class AgentE2E : public ::testing::Test {
 protected:
  e2e::LocalService echo{e2e::LocalService::Kind::kEcho};
  int publicPort = e2e::FreePort();
  std::string home = devtest::MakeTempDir();
  std::unique_ptr<devtest::DevService> svc;

  void SetUp() override { startService({}); }
  // Asks for an orderly stop first, then kills what is left, since a failed assertion can leave a
  // background process running. The directory goes last, so that no live process is still using
  // it.
  void TearDown() override {
    agent({"stop", "--id", kID});
    for (pid_t pid : ServeProcesses(home)) ::kill(pid, SIGKILL);
    fs::remove_all(home);
  }

  // Can be called again within a test to replace the service with one that has extra arguments.
  // The tunnel ID, echo address and public port stay the same.
  void startService(std::vector<std::string> extra) {
    std::vector<std::string> args{"--tunnel", std::string("id=") + kID +
                                                  ",type=tcp,name=echo,local=" + echo.Addr() +
                                                  ",remote=" + std::to_string(publicPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The old service must be gone before the new one is built, because both use publicPort.
    // Assigning the new pointer alone would construct the second while the first still runs.
    svc.reset();
    svc = std::make_unique<devtest::DevService>(args);
    ASSERT_TRUE(svc->ok()) << svc->Log();
  }
  // Built afresh for each command, so the API address follows a service that startService has
  // replaced. HOME and XDG_CONFIG_HOME keep the agent's files inside the temporary directory, and
  // the latter is also what ServeProcesses looks for.
  std::vector<std::string> Env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "VORLO_API_URL=" + svc->api()};
  }
  std::string agentDir() const { return home + "/config/vorlo/agent"; }
  e2e::Finished agent(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "agent");
    return e2e::RunVorlo(args, Env(), input);
  }
  // Asks the dev service for a fresh authorization code for kID. The function returns a value, so
  // it can use just EXPECT; on failure it goes on and the code may be empty, which redeem then
  // reports.
  std::string newCode() {
    devtest::Http http;
    auto r =
        http.PostJSON(svc->api() + "/dev/codes", std::string(R"({"tunnel_id":")") + kID + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(ParseLine(r.body), "code");
  }
  // A failed ASSERT leaves this helper but not the calling test, which continues without a
  // profile.
  void redeem() {
    auto r = agent({"redeem", "--code-stdin", "--json"}, newCode() + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Reads the token from the profile on disk, or gives "" when the file is missing or unreadable
  // as JSON.
  std::string token() {
    std::ifstream f(agentDir() + "/" + kID + ".json");
    return Str(ParseLine(std::string((std::istreambuf_iterator<char>(f)), {})), "token");
  }
};

TEST_F(AgentE2E, RedeemUpRelayLogsStop) {
  redeem();
  ASSERT_FALSE(token().empty());

  auto up = agent({"up", "--id", kID, "--json"});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  const auto st = ParseLine(up.out);
  EXPECT_EQ(Str(st, "state"), "connected") << up.out;
  EXPECT_EQ(Str(st, "tunnel_id"), kID);
  EXPECT_EQ(Str(st, "local_addr"), echo.Addr());
  EXPECT_EQ(Str(st, "public_url"), "tcp://localhost:" + std::to_string(publicPort));
  EXPECT_EQ(Str(st, "public_reachability"), "not_checked");
  EXPECT_EQ(Str(st, "log_path"), agentDir() + "/" + kID + ".log");
  // `up` has returned by now, so this process is one that outlives the command.
  EXPECT_EQ(ServeProcesses(home).size(), 1u);

  // The bytes go in at the public port and must come back unchanged from the echo service, which
  // proves both directions of the tunnel.
  const std::string line = "through the agent's tunnel\n";
  EXPECT_EQ(e2e::Exchange(publicPort, line, line.size()), line);

  auto status = agent({"status", "--id", kID});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.find("\"state\":\"connected\"") != std::string::npos) << status.out;
  EXPECT_TRUE(status.out.find("\"local_reachable\":true") != std::string::npos) << status.out;

  auto logs = agent({"logs", "--id", kID});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_EQ(Str(ParseLine(logs.out), "tunnel_id"), kID);
  // The control endpoint's secret of this run, from the owner-only runtime record.
  std::string controlSecret;
  {
    // Must be read while the process runs: the record is gone after `stop`, as checked further
    // down.
    std::ifstream f(agentDir() + "/" + kID + ".runtime.json");
    controlSecret = Str(ParseLine(std::string((std::istreambuf_iterator<char>(f)), {})), "secret");
  }
  // An empty string is found at position 0 of any text, so an empty secret would make the leak
  // check below fail for the wrong reason.
  EXPECT_FALSE(controlSecret.empty());

  auto again = agent({"up", "--id", kID});  // already connected: nothing new is started
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(ServeProcesses(home).size(), 1u);

  auto stop = agent({"stop", "--id", kID});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, std::string("{\"state\":\"stopped\",\"tunnel_id\":\"") + kID + "\"}\n");
  // There is no waiting loop here: `stop` may return only once the process has ended and its
  // record is removed.
  EXPECT_TRUE(ServeProcesses(home).empty());
  EXPECT_FALSE(fs::exists(agentDir() + "/" + kID + ".runtime.json"));
  EXPECT_TRUE(agent({"status", "--id", kID}).out.find("\"state\":\"stopped\"") !=
              std::string::npos);

  // No secret reaches an answer or the background process's log: the client token, the
  // control endpoint's secret, a tunnel-server token (the dev service's start "vts_").
  std::string all = up.out + up.err + status.out + status.err + logs.out + logs.err + again.out +
                    again.err + stop.out + stop.err;
  {
    std::ifstream f(agentDir() + "/" + kID + ".log");
    all += std::string((std::istreambuf_iterator<char>(f)), {});
  }
  EXPECT_EQ(all.find(token()), std::string::npos);
  EXPECT_EQ(all.find(controlSecret), std::string::npos);
  EXPECT_EQ(all.find("vts_"), std::string::npos);

  // The directory holds only owner-only files.
  for (const auto& e : fs::directory_iterator(agentDir())) {
    // Masks out the owner's bits: mode 0600 leaves nothing, while 0640 would leave the group's
    // read bit and fail.
    const auto perms = fs::status(e.path()).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
  }
}

TEST_F(AgentE2E, TwoUpsAtOnceLeaveOneBackgroundProcess) {
  redeem();
  // Both commands are started before either is waited for, so that they overlap.
  e2e::VorloProcess a({"agent", "up", "--id", kID}, Env());
  e2e::VorloProcess b({"agent", "up", "--id", kID}, Env());
  // An up that finds the other's process still connecting says so; one that started a child, or
  // found the tunnel connected, succeeds.
  const int ca = a.Wait(), cb = b.Wait();
  EXPECT_TRUE(ca == 0 || cb == 0);
  for (auto* p : {&a, &b}) {
    if (p->Wait() != 0) {
      EXPECT_EQ(p->Err(),
                "{\"error\":\"tunnel process is already running; inspect status and logs\"}\n");
    }
  }
  EXPECT_EQ(ServeProcesses(home).size(), 1u);
  EXPECT_NE(agent({"status", "--id", kID}).out.find("\"state\":\"connected\""), std::string::npos);
  // When both started a child, the second one ended at once and said so in the shared log.
  std::ifstream f(agentDir() + "/" + kID + ".log");
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  size_t losers = 0;
  // The increment moves past the start of the last match; without it find would return the same
  // position forever.
  for (size_t at = 0; (at = log.find("tunnel already running", at)) != std::string::npos; at++)
    losers++;
  // Zero is also valid: the later `up` may have noticed the first process before starting a child
  // of its own.
  EXPECT_LE(losers, 1u) << log;
}

TEST_F(AgentE2E, ATerminationSignalStopsTheProcessCleanly) {
  redeem();
  ASSERT_EQ(agent({"up", "--id", kID}).code, 0);
  auto pids = ServeProcesses(home);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  // Polls for up to 5 seconds (500 times 10 ms), as the signal is handled asynchronously.
  for (int i = 0; i < 500 && !ServeProcesses(home).empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ServeProcesses(home).empty());
  EXPECT_FALSE(fs::exists(agentDir() + "/" + kID + ".runtime.json"));
  auto logs = agent({"logs", "--id", kID});
  // The backslashes are part of the searched text, because quotes in a log line are escaped when
  // `logs` carries it inside a JSON string.
  EXPECT_EQ(logs.out.find("{\\\"error\\\""), std::string::npos)
      << logs.out;  // a stop is no failure
}

TEST_F(AgentE2E, AKilledProcessReadsAsStoppedAndCanBeStartedAgain) {
  redeem();
  ASSERT_EQ(agent({"up", "--id", kID}).code, 0);
  auto pids = ServeProcesses(home);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  for (int i = 0; i < 200 && !ServeProcesses(home).empty(); i++) std::this_thread::sleep_for(10ms);

  // SIGKILL cannot be caught, so the process had no chance to remove its record. `status` must
  // therefore not take the file alone as proof of a running process.
  EXPECT_TRUE(fs::exists(agentDir() + "/" + kID + ".runtime.json"));  // left behind
  auto status = agent({"status", "--id", kID});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("\"state\":\"stopped\""), std::string::npos) << status.out;

  // The system released the run lock with the process.
  auto up = agent({"up", "--id", kID});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("\"state\":\"connected\""), std::string::npos) << up.out;
}

TEST_F(AgentE2E, ARefusedHandshakeIsReportedByUp) {
  // A profile whose token the service does not know.
  fs::create_directories(agentDir());
  // The temporary stream closes at the end of this statement, so the profile is completely written
  // before `up` reads it.
  std::ofstream(agentDir() + "/" + kID + ".json")
      << R"({"token":"not-a-real-token","token_id":"x","tunnel_id":")" << kID
      << R"(","expires_at":"2099-01-01T00:00:00Z"})";
  auto up = agent({"up", "--id", kID});
  EXPECT_EQ(up.code, 1);
  // A failed `up` answers twice: the tunnel's state with the specific cause on standard output,
  // and a general error on standard error.
  const auto st = ParseLine(up.out);
  EXPECT_EQ(Str(st, "state"), "error") << up.out;
  EXPECT_EQ(Str(st, "error"), "handshake failed; check authorization and tunnel lease");
  EXPECT_EQ(up.err, "{\"error\":\"tunnel connection failed; inspect logs\"}\n");

  // stop ends the error's linger; the process's last word is in its log.
  EXPECT_EQ(agent({"stop", "--id", kID}).code, 0);
  auto logs = agent({"logs", "--id", kID});
  EXPECT_NE(logs.out.find("handshake failed; check authorization and tunnel lease"),
            std::string::npos)
      << logs.out;
  EXPECT_EQ(logs.out.find("not-a-real-token"), std::string::npos);
}

TEST_F(AgentE2E, CodesTheServiceDoesNotKnowAndMalformedOnes) {
  // Long enough to get past the format check, so the refusal is about an unknown code; the short
  // one below gets a different error. This input also has no newline at its end, unlike the
  // others.
  auto unknown = agent({"redeem", "--code-stdin"}, "vorboot_" + std::string(52, 'Q'));
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(
      unknown.err,
      "{\"error\":\"authorization code expired, revoked, or used on another device; generate a "
      "new code\"}\n");
  auto bad = agent({"redeem", "--code-stdin"}, "vorboot_tooshort\n");
  EXPECT_EQ(bad.err, "{\"error\":\"invalid authorization code\"}\n");
  // Neither refused code may leave a profile behind.
  EXPECT_FALSE(fs::exists(agentDir() + "/" + kID + ".json"));
}

TEST_F(AgentE2E, DeviceLoginApprovedInTheBrowser) {
  // Replaces the service from SetUp with one that approves the login for kID itself, standing in
  // for the user in the browser.
  startService({"--auto-approve", kID});
  auto pending = agent({"login"});
  ASSERT_EQ(pending.code, 0) << pending.err;
  const auto p = ParseLine(pending.out);
  EXPECT_EQ(Str(p, "state"), "authorization_pending");
  EXPECT_FALSE(Str(p, "user_code").empty());
  EXPECT_EQ(Str(p, "next_command"), "vorlo agent login --wait --json");

  // The second call names no code or tunnel, so it has to pick up the login begun by the first.
  auto done = agent({"login", "--wait"});
  ASSERT_EQ(done.code, 0) << done.err;
  const auto a = ParseLine(done.out);
  EXPECT_EQ(Str(a, "state"), "authorized") << done.out;
  EXPECT_EQ(Str(a, "tunnel_id"), kID);
  EXPECT_FALSE(token().empty());

  // Shows that the profile stored by a login serves `up` as well as one from redeem.
  auto up = agent({"up", "--id", kID});
  EXPECT_EQ(up.code, 0) << up.err;
}

}  // namespace
