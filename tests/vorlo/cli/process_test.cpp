// The real program run as a process, plus the parts of start-up that need a process of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "vorlo/cli/app.h"
#include "vorlo/cli/signals.h"
#include "temp_dir.h"
#include "vorlo/config/store.h"

using namespace vorlo;
namespace fs = std::filesystem;

namespace {

// The exit code and the two output streams of one finished run. Standard output and standard error
// are kept apart because the tests check which of them a text goes to.
struct ProcResult {
  int code = -1;
  std::string out, err;
};

// Without VORLO_BUILD_DIR the path is relative, so the tests then have to start in the folder that
// holds build/default.
std::string VorloPath() {
  const char* build = std::getenv("VORLO_BUILD_DIR");
  return std::string(build ? build : "build/default") + "/src/vorlo";
}

// Runs the program with args and extra environment entries; standard input is empty.
ProcResult RunVorlo(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  const std::string exe = VorloPath();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Reading from /dev/null gives end of input at once, so a command that asks a question ends
    // instead of waiting on the terminal of the test run.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // putenv keeps the pointer instead of copying the text. The strings live in the child's own
    // copy of env, which lasts until execv, and the parent's environment stays as it was.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null entry. If it returns at all, the program
    // could not be started, and the child reports 127.
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcResult r;
  // The parent has closed its write ends by now. While one stayed open, read would not report the
  // end of that stream even after the child had exited.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are drained in turn. Reading one to its end first could leave the child blocked on
  // the other once that pipe's buffer is full.
  while (open_fds > 0) {
    // The ten seconds limit each wait for output, not the whole run.
    if (::poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      // Testing revents for non-zero, not for POLLIN alone, also lets a bare hang-up through to
      // the read that finds the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the array keeps its shape and i still
        // tells output from error.
        fds[i].fd = -1;
        open_fds--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its own code. A death by signal gives 128 plus the number, so SIGTERM (15)
  // reads as 143 and cannot pass for a 0, 1 or 2.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace

TEST(Program, VersionAndBadFlag) {
  ProcResult v = RunVorlo({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "Vorlo CLI 1.4.0\n");
  EXPECT_EQ(v.err, "");

  ProcResult bad = RunVorlo({"--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -bogus\n"
            "usage:\n"
            "  vorlo agent redeem --code-stdin | up/status/stop/logs --id <tunnel-id> --json\n"
            "  vorlo --token <client-token> --tunnel <id[,id...]>\n"
            "  vorlo\n"
            "  vorlo setup\n"
            "  vorlo connect\n"
            "  vorlo status\n"
            "  vorlo logout\n"
            "  vorlo --version\n");

  // Agent errors are JSON on standard error with code 1, unlike the flag error above with its
  // plain usage text and code 2.
  ProcResult agent = RunVorlo({"agent", "bogus"});
  EXPECT_EQ(agent.code, 1);
  EXPECT_EQ(agent.out, "");
  EXPECT_EQ(agent.err, "{\"error\":\"a canonical tunnel UUID is required via --id\"}\n");
}

TEST(Program, StatusLogoutRoundTripOnARealHome) {
  const std::string home = testsupport::MakeTempDir("vorlo-home");
  const std::vector<std::string> env = {"HOME=" + home, "VORLO_API_URL=http://127.0.0.1:9/api"};
  config::Store store{home + "/.config/vorlo/config.json"};
  config::Config cfg;
  cfg.APIURL = "https://stored.example";
  cfg.ClientToken = "secret";
  cfg.TunnelIDs = std::vector<std::string>{"id-1"};
  // The 999 nanoseconds go into the file, but status prints whole seconds: 08:09:10Z.
  cfg.CreatedAt = Time::Date(2025, 6, 7, 8, 9, 10, 999);
  ASSERT_TRUE(store.Save(cfg).has_value());

  ProcResult st = RunVorlo({"status"}, env);
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out, "Config path: " + store.Path + "\n"
                    "API URL: http://127.0.0.1:9/api\n"
                    "Tunnels: 1\n"
                    "Tunnel IDs: id-1\n"
                    "Created at: 2025-06-07T08:09:10Z\n"
                    "Token present: yes\n");
  ProcResult out = RunVorlo({"logout"}, env);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out + out.err, "");
  EXPECT_FALSE(fs::exists(store.Path));
  st = RunVorlo({"status"}, env);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.err, "no config found; run \"vorlo setup\" first\n");

  // Without a configuration the default command runs setup; with no input it stops at the first
  // question and saves nothing.
  ProcResult setup = RunVorlo({}, env);
  EXPECT_EQ(setup.code, 1);
  EXPECT_EQ(setup.out, "Email: ");
  EXPECT_EQ(setup.err, "setup: EOF\n");
  EXPECT_FALSE(fs::exists(store.Path));
  fs::remove_all(home);
}

// The last signal has to kill its process, so the sequence runs in a forked child and the parent
// judges how it died. Exit code 3 means the capture did not cancel or count as expected, 4 means
// the child outlived the last SIGTERM.
TEST(Startup, SignalsCancelOnceThenRegainTheirDefault) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A process of one thread, as at start-up.
    Context root = Context::Background().WithCancel();
    cli::SignalCapture capture(root);
    ::kill(::getpid(), SIGINT);
    const bool cancelled = root.WaitFor(std::chrono::seconds(5));
    ::kill(::getpid(), SIGTERM);  // absorbed
    // The count may lag behind kill, so this polls for up to 500 × 10 ms = 5 s. Both signals must
    // be counted before Stop, so that the SIGTERM after it is a fresh one meeting the default
    // action.
    for (int i = 0; i < 500 && capture.Received() < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!cancelled || capture.Received() != 2) ::_exit(3);
    capture.Stop();
    ::kill(::getpid(), SIGTERM);  // now it ends the process
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Startup, PauseWritesTwoLinesAndWaitsForOneLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The write end is still open during the first pause, so only the newline after "x" can end it,
  // not the end of input.
  ASSERT_EQ(::write(p[1], "x\nmore", 6), 6);
  std::ostringstream out;
  cli::pauseForEnter(out, p[0]);
  EXPECT_EQ(out.str(), "\nVorlo has stopped. Review the messages above.\nPress Enter to close this window...");
  ::close(p[1]);
  // End of input also ends the pause.
  std::ostringstream out2;
  cli::pauseForEnter(out2, p[0]);
  ::close(p[0]);
  EXPECT_FALSE(out2.str().empty());
  // Not a console here: no pause at exit.
  EXPECT_NO_THROW(cli::prepareConsole()());
}
