/*
 * Exercises the POSIX side of the platform layer with real files, processes and a pseudo-terminal;
 * tests that touch files work in their own TempDir. Functions that return an Error are true on
 * failure, so ASSERT_FALSE around such a call means it succeeded. The lock tests fork children to
 * see a lock from another process and to see it end with its holder. The last test changes HOME
 * and XDG_CONFIG_HOME for the whole process.
 */
#include "base/platform/platform.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/filepath.h"
#include "temp_dir.h"

using namespace vorlo;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Permission bits of a path, with setuid, setgid and sticky but without the file type. st starts
// zeroed, so a failed stat reads as 0 and matches none of the modes expected below.
unsigned Mode(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Platform, OwnerOnlyFoldersAndAtomicReplace) {
  TempDir tmp;
  const std::string dir = tmp.path + "/a/b";
  ASSERT_FALSE(platform::MakeDirs(dir));
  // Folders created on the way get 0700 as well, not just the last one.
  EXPECT_EQ(Mode(tmp.path + "/a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  ASSERT_FALSE(platform::MakeDirs(dir));  // existing folder is fine
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(platform::MakePrivateDir(dir));  // an existing wide folder is tightened
  EXPECT_EQ(Mode(dir), 0700u);

  const std::string file = dir + "/f.json";
  ASSERT_FALSE(platform::WriteFileAtomic(file, "first"));
  ASSERT_FALSE(platform::WriteFileAtomic(file, "second"));
  EXPECT_EQ(*platform::ReadFile(file), "second");
  EXPECT_EQ(Mode(file), 0600u);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != "f.json";
  EXPECT_EQ(entries, 0u) << "temporary file left behind";

  // A write into a missing folder fails and reports the path.
  Error err = platform::WriteFileAtomic(tmp.path + "/missing/x", "y");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, platform::ErrNotExist)) << err.Message();

  auto missing = platform::ReadFile(dir + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/nope: no such file or directory");
  EXPECT_TRUE(Is(platform::RemoveFile(dir + "/nope"), platform::ErrNotExist));
  EXPECT_FALSE(platform::RemoveFile(file));

  const std::string tail = dir + "/tail";
  std::string numbers;
  for (int i = 0; i < 5000; i++) numbers += std::to_string(i) + "\n";
  ASSERT_FALSE(platform::WriteFileAtomic(tail, numbers));
  EXPECT_EQ(*platform::ReadFileTail(tail, 100), numbers.substr(numbers.size() - 100));
  EXPECT_EQ(*platform::ReadFileTail(tail, numbers.size()), numbers);
  EXPECT_EQ(*platform::ReadFileTail(tail, 1 << 20), numbers);
  EXPECT_TRUE(Is(platform::ReadFileTail(dir + "/nope", 10).error(), platform::ErrNotExist));

  // A file where a folder should be.
  ASSERT_FALSE(platform::WriteFileAtomic(tmp.path + "/plain", ""));
  EXPECT_TRUE(platform::MakeDirs(tmp.path + "/plain/sub"));
}

// Whether a fresh process can take the lock at `path` (exit status 0: it could).
static bool OtherProcessCanLock(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(platform::LockFile(path).has_value() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Platform, FileLockIsExclusiveUntilReleased) {
  TempDir tmp;
  const std::string path = tmp.path + "/run.lock";
  auto first = platform::LockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Mode(path), 0600u);
  auto second = platform::LockFile(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "lock " + path + ": already locked");
  // The failed attempt opened and closed the file again: the first lock survives that.
  EXPECT_FALSE(OtherProcessCanLock(path));
  {
    // Closing any descriptor of a file drops a process's classic POSIX record locks on it; the
    // lock taken here has to outlast that.
    auto read = platform::ReadFile(path);  // another descriptor, opened and closed
    EXPECT_TRUE(read.has_value());
  }
  EXPECT_FALSE(OtherProcessCanLock(path));

  // The lock moves with the object, so Unlock on the new owner frees it although first is still in
  // scope.
  platform::FileLock moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  moved.Unlock();
  EXPECT_TRUE(OtherProcessCanLock(path));  // and the child's lock ended with the child
  auto third = platform::LockFile(path);
  EXPECT_TRUE(third.has_value());
  EXPECT_TRUE(fs::exists(path));  // lock files stay
}

TEST(Platform, FileLockEndsWithItsProcess) {
  TempDir tmp;
  const std::string path = tmp.path + "/run.lock";
  // The pipe tells the parent when the child has tried the lock: the read below blocks until y or
  // n arrives, so no sleep is needed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = platform::LockFile(path);
    const char c = lock.has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // killed below, with the lock still held
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(platform::LockFile(path).has_value());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL runs no destructors, so the system itself must have freed the lock. Waiting for the
  // child first makes sure it is gone.
  EXPECT_TRUE(platform::LockFile(path).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(Platform, StartDetachedRunsInItsOwnSessionWithRedirectedOutput) {
  TempDir tmp;
  const std::string log = tmp.path + "/out.log";
  // Prints its pid, its session id (field 6 of /proc/self/stat) and whether stdin is empty.
  auto pid = platform::StartDetached(
      "/bin/sh",
      {"-c", "read -r p c s pp pg sid rest < /proc/$$/stat; echo \"$$ $sid\"; "
             "if read -r x; then echo input; else echo noinput; fi; echo err >&2"},
      log);
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  std::string out;
  // The child runs on its own, so the log is polled for about 500 * 10 ms = 5 s. The script prints
  // err last, which makes it the end mark.
  for (int i = 0; i < 500; i++) {
    out = platform::ReadFile(log).value_or("");
    if (out.find("err") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string p = std::to_string(*pid);
  // A session leader has its pid as session id, hence the same number twice. noinput shows that
  // stdin was at its end, and both output streams land in the one file.
  EXPECT_EQ(out, p + " " + p + "\nnoinput\nerr\n");
  EXPECT_EQ(Mode(log), 0600u);

  auto bad = platform::StartDetached(tmp.path + "/no-such-program", {}, log);
  EXPECT_FALSE(bad.has_value());
}

TEST(Platform, NoEchoConsoleRead) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(platform::IsConsole(slave));
  EXPECT_FALSE(platform::IsConsole(-1));
  // 0x7f and \b each erase the character before them, so the e and the r vanish and "scet " is
  // left. The trailing space is kept, the line-end characters are not. The literal is split
  // because c would be read as a hex digit.
  const std::string typed = "se\x7f" "cr\bet \n\r";
  std::thread typist([&] {
    // The pause gives the reader time to turn echo off before the keys arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(master, typed.data(), typed.size());
  });
  auto got = platform::ReadConsoleNoEcho(slave);
  typist.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "scet ");
  // Nothing was echoed back to the terminal.
  pollfd pfd{master, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 50), 0);
  ::close(master);
  ::close(slave);
}

TEST(Platform, FoldersAndIdentity) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*platform::HomeDir(), "/home/someone");
  EXPECT_EQ(*platform::RoamingConfigDir(), "/home/someone/.config");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*platform::RoamingConfigDir(), "/xdg");
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  // A relative XDG_CONFIG_HOME is an error; there is no fallback to .config under HOME.
  EXPECT_FALSE(platform::RoamingConfigDir().has_value());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(platform::HomeDir().has_value());  // falls back to the password database
  if (old) ::setenv("HOME", saved.c_str(), 1);

  EXPECT_FALSE(platform::HostName()->empty());
  EXPECT_EQ(*platform::CurrentUserID(), std::to_string(::getuid()));
  // Ties the test to the name of its own binary: renaming base_tests breaks this line.
  EXPECT_EQ(filepath::Base(*platform::ExecutablePath()), "base_tests");
  EXPECT_FALSE(platform::ShouldPauseAtExit());
}

