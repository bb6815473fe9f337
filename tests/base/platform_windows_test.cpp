// The Windows platform layer (built and run only in the Windows build, under wine on Linux).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/platform/platform.h"
#include "base/platform/windows_detail.h"
#include "win_console.h"

using namespace vorlo;
namespace fs = std::filesystem;
namespace win = vorlo::platform::windows;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    const fs::path base = fs::temp_directory_path();
    for (int i = 0;; i++) {
      fs::path p = base / ("vorlo-platform-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(i));
      if (fs::create_directory(p)) {
        path = p.string();
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets an environment variable for this process (and children it starts) until destruction.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::_putenv_s(name, value.c_str());
  }
  ~EnvVar() { ::_putenv_s(name_, old_ ? old_->c_str() : ""); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Starts this test program again, detached, to run one child test below; waits until its output
// (the log) holds a line ending the child's report, and returns the log.
std::string RunChild(const std::string& mode, const std::string& log) {
  EnvVar child("VORLO_PLATFORM_CHILD", mode);
  auto exe = platform::ExecutablePath();
  EXPECT_TRUE(exe.has_value());
  auto pid = platform::StartDetached(*exe, {"--gtest_filter=PlatformChild.Run"}, log);
  EXPECT_TRUE(pid.has_value()) << pid.error().Message();
  if (!pid) return "";
  EXPECT_NE(*pid, static_cast<int64_t>(::GetCurrentProcessId()));
  // Wait for the child to finish: its process handle signals when it ends.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid));
  if (h != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    ::CloseHandle(h);
  }
  return Slurp(log);
}

}  // namespace

// The other half of the cross-process tests: does what VORLO_PLATFORM_CHILD says.
TEST(PlatformChild, Run) {
  const char* mode = std::getenv("VORLO_PLATFORM_CHILD");
  if (mode == nullptr || *mode == '\0') GTEST_SKIP() << "only as a child of the tests below";
  const std::string m = mode;
  if (m.rfind("lock:", 0) == 0) {
    auto lock = platform::LockFile(m.substr(5));
    std::cout << (lock ? "child: locked" : "child: busy: " + lock.error().Message()) << std::endl;
  } else if (m == "report") {
    char buf[16];
    auto n = platform::ReadStd(0, buf, sizeof buf);
    std::cout << "child: stdin " << (n ? std::to_string(*n) : "error") << " bytes" << std::endl;
    std::cerr << "child: to standard error" << std::endl;
  }
}

TEST(PlatformWindows, FoldersFilesAndAtomicReplace) {
  TempDir tmp;
  const std::string dir = tmp.path + "\\a\\b";
  ASSERT_FALSE(platform::MakeDirs(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_FALSE(platform::MakeDirs(dir));         // an existing folder is fine
  ASSERT_FALSE(platform::MakeDirs(tmp.path + "/c/d"));  // forward slashes too

  const std::string file = dir + "\\f.json";
  ASSERT_FALSE(platform::WriteFileAtomic(file, "first"));
  ASSERT_FALSE(platform::WriteFileAtomic(file, "second\n"));
  EXPECT_EQ(*platform::ReadFile(file), "second\n");  // bytes as written, no line-end translation
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != "f.json";
  EXPECT_EQ(entries, 0u) << "temporary file left behind";

  // A reader that holds the file open does not block the replacement.
  {
    std::ifstream reader(file, std::ios::binary);
    ASSERT_TRUE(reader.good());
    auto held = platform::ReadFile(file);
    ASSERT_TRUE(held.has_value());
  }

  Error err = platform::WriteFileAtomic(tmp.path + "\\missing\\x", "y");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, platform::ErrNotExist)) << err.Message();

  auto missing = platform::ReadFile(dir + "\\nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  // "open PATH: " and the system's own text (which differs between Windows and wine).
  EXPECT_EQ(missing.error().Message().rfind("open " + dir + "\\nope: ", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(Is(platform::RemoveFile(dir + "\\nope"), platform::ErrNotExist));
  EXPECT_FALSE(platform::RemoveFile(file));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_FALSE(platform::WriteFileAtomic(tmp.path + "\\plain", ""));
  EXPECT_TRUE(platform::MakeDirs(tmp.path + "\\plain\\sub"));  // a file where a folder should be

  // The tail of a file: its last bytes, or all of a smaller file.
  ASSERT_FALSE(platform::WriteFileAtomic(tmp.path + "\\log", "0123456789"));
  EXPECT_EQ(*platform::ReadFileTail(tmp.path + "\\log", 4), "6789");
  EXPECT_EQ(*platform::ReadFileTail(tmp.path + "\\log", 100), "0123456789");
  EXPECT_TRUE(Is(platform::ReadFileTail(tmp.path + "\\none", 4).error(), platform::ErrNotExist));

  // Non-ASCII names go through the wide-character calls.
  const std::string named = tmp.path + "\\隧道.json";
  ASSERT_FALSE(platform::WriteFileAtomic(named, "x"));
  EXPECT_TRUE(fs::exists(fs::u8path(named)));
  EXPECT_EQ(*platform::ReadFile(named), "x");
}

TEST(PlatformWindows, OwnerOnlyClearsReadOnlyAndKeepsAccess) {
  TempDir tmp;
  const std::string file = tmp.path + "\\config.json";
  ASSERT_FALSE(platform::WriteFileAtomic(file, "{}"));
  ASSERT_TRUE(::SetFileAttributesW(win::Widen(file).c_str(), FILE_ATTRIBUTE_READONLY));
  Error err = platform::SetOwnerOnlyFile(file);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(::GetFileAttributesW(win::Widen(file).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  err = platform::SetOwnerOnlyDir(tmp.path);
  ASSERT_FALSE(err) << err.Message();
  // The owner can still replace and read the file.
  ASSERT_FALSE(platform::WriteFileAtomic(file, "{\"a\":1}"));
  EXPECT_EQ(*platform::ReadFile(file), "{\"a\":1}");
  EXPECT_TRUE(Is(platform::SetOwnerOnlyFile(tmp.path + "\\nope"), platform::ErrNotExist));
}

TEST(PlatformWindows, FileLockIsExclusiveAcrossHandlesAndProcesses) {
  TempDir tmp;
  const std::string path = tmp.path + "\\run.lock";
  auto first = platform::LockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto again = platform::LockFile(path);  // a second handle in this process
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "lock " + path + ": already locked");

  // Another process fails at once while we hold it...
  std::string out = RunChild("lock:" + path, tmp.path + "\\child1.log");
  EXPECT_NE(out.find("child: busy: lock " + path + ": already locked"), std::string::npos) << out;

  // ... and gets it once we let go.
  platform::FileLock moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  moved.Unlock();
  EXPECT_FALSE(moved.Held());
  out = RunChild("lock:" + path, tmp.path + "\\child2.log");
  EXPECT_NE(out.find("child: locked"), std::string::npos) << out;
  EXPECT_TRUE(platform::LockFile(path).has_value());  // that child's lock ended with it
  EXPECT_TRUE(fs::exists(path));                        // lock files stay
}

TEST(PlatformWindows, StartDetachedAppendsBothStreamsAndGivesNoInput) {
  TempDir tmp;
  const std::string log = tmp.path + "\\out.log";
  {
    std::ofstream f(log, std::ios::binary);
    f << "earlier run\n";
  }
  const std::string out = RunChild("report", log);
  EXPECT_EQ(out.rfind("earlier run\n", 0), 0u) << out;  // appended, not truncated
  EXPECT_NE(out.find("child: stdin 0 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("child: to standard error"), std::string::npos) << out;

  auto bad = platform::StartDetached(tmp.path + "\\no-such.exe", {}, log);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("fork/exec " + tmp.path + "\\no-such.exe: ", 0), 0u)
      << bad.error().Message();
  EXPECT_FALSE(platform::StartDetached(tmp.path + "\\no-such.exe", {}, tmp.path + "\\missing\\out.log"));
}

TEST(PlatformWindows, DetachedStartFlags) {
  EXPECT_EQ(win::kDetachedFlags, 0x01000208ul);
  EXPECT_EQ(win::kDetachedFlags, static_cast<unsigned long>(DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                                                            CREATE_BREAKAWAY_FROM_JOB));
}

TEST(PlatformWindows, CommandLinesSplitBackIntoTheSameArguments) {
  const std::vector<std::string> cases = {
      "plain", "", "two words", "quote\"inside", "trailing\\", "C:\\Program Files\\vorlo\\",
      "back\\\\slashes", "\\\"mixed\\\\\"", "tab\tand\nnewline", "隧道",
  };
  for (const auto& c : cases) {
    const std::string line = win::CommandLine("C:\\x\\vorlo.exe", {"agent", c, "--id"});
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(win::Widen(line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 4) << line;
    EXPECT_EQ(win::Narrow(argv[0]), "C:\\x\\vorlo.exe");
    EXPECT_EQ(win::Narrow(argv[2]), c) << line;
    EXPECT_EQ(win::Narrow(argv[3]), "--id");
    ::LocalFree(argv);
  }
  EXPECT_EQ(win::QuoteArg("plain"), "plain");
  EXPECT_EQ(win::QuoteArg(""), "\"\"");
  EXPECT_EQ(win::QuoteArg("a b\\"), "\"a b\\\\\"");
}

// wine's icacls.exe accepts the arguments and changes nothing, so under wine this checks that the
// tool is found, run and waited for; the command line itself is checked below.
TEST(PlatformWindows, PrivateFolderRunsTheTool) {
  TempDir tmp;
  const std::string dir = tmp.path + "\\vorlo\\agent";
  ASSERT_FALSE(platform::MakePrivateDir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_FALSE(platform::MakePrivateDir(dir));  // again: fine
  ASSERT_FALSE(platform::WriteFileAtomic(tmp.path + "\\file", ""));
  EXPECT_TRUE(platform::MakePrivateDir(tmp.path + "\\file"));  // not a folder
}

// wine's icacls.exe is a stub that accepts anything and changes nothing, so the ACL itself is only
// seen on Windows; this is the exact command line MakePrivateDir runs.
TEST(PlatformWindows, PrivateFolderCommand) {
  const auto args = win::IcaclsArgs("C:\\Users\\me\\AppData\\Roaming\\vorlo\\agent", "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(args, (std::vector<std::string>{"C:\\Users\\me\\AppData\\Roaming\\vorlo\\agent", "/inheritance:r",
                                            "/grant:r", "*S-1-5-21-1-2-3-1001:(OI)(CI)F"}));
  EXPECT_EQ(win::CommandLine("C:\\Windows\\system32\\icacls.exe",
                             win::IcaclsArgs("C:\\Users\\A B\\agent", "S-1-5-21-9")),
            "C:\\Windows\\system32\\icacls.exe \"C:\\Users\\A B\\agent\" /inheritance:r /grant:r "
            "*S-1-5-21-9:(OI)(CI)F");
  EXPECT_EQ(win::IcaclsCommandLine("C:\\Windows\\system32", "C:\\Users\\A B\\AppData\\Roaming\\vorlo\\agent",
                                   "S-1-5-21-1-2-3-1001"),
            "C:\\Windows\\system32\\icacls.exe \"C:\\Users\\A B\\AppData\\Roaming\\vorlo\\agent\" "
            "/inheritance:r /grant:r *S-1-5-21-1-2-3-1001:(OI)(CI)F");
}

TEST(PlatformWindows, IdentityAndFolders) {
  auto sid = platform::CurrentUserID();
  ASSERT_TRUE(sid.has_value()) << sid.error().Message();
  EXPECT_EQ(sid->rfind("S-1-", 0), 0u) << *sid;
  auto host = platform::HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->ends_with("base_tests.exe")) << *exe;
  EXPECT_TRUE(fs::exists(fs::u8path(*exe)));

  {
    EnvVar home("USERPROFILE", "C:\\Users\\someone");
    EnvVar appdata("APPDATA", "C:\\Users\\someone\\AppData\\Roaming");
    EXPECT_EQ(*platform::HomeDir(), "C:\\Users\\someone");
    EXPECT_EQ(*platform::RoamingConfigDir(), "C:\\Users\\someone\\AppData\\Roaming");
  }
  {
    EnvVar home("USERPROFILE", "");
    EnvVar appdata("APPDATA", "");
    EXPECT_EQ(platform::HomeDir().error().Message(), "%userprofile% is not defined");
    EXPECT_EQ(platform::RoamingConfigDir().error().Message(), "%AppData% is not defined");
  }
}

TEST(PlatformWindows, LocalTimeAgreesWithItsOffset) {
  for (int64_t t : {int64_t{0}, int64_t{1700000000}, int64_t{1719835200}}) {
    const platform::LocalTime lt = platform::ToLocalTime(t);
    // Back to UTC through the offset: days from the civil date, then the clock.
    const int y = lt.year - (lt.month <= 2), era = y / 400, yoe = y - era * 400;
    const int doy = (153 * (lt.month + (lt.month > 2 ? -3 : 9)) + 2) / 5 + lt.day - 1;
    const int64_t days = era * 146097LL + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    const int64_t local = days * 86400 + lt.hour * 3600 + lt.minute * 60 + lt.second;
    EXPECT_EQ(local - lt.offset_seconds, t);
  }
}

TEST(PlatformWindows, RedirectedStreamsGetTheBytesAsTheyAre) {
  TempDir tmp;
  const std::string path = tmp.path + "\\stdout.txt";
  HANDLE f = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::streambuf* saved_buf = std::cout.rdbuf();
  ::SetStdHandle(STD_OUTPUT_HANDLE, f);
  EXPECT_FALSE(platform::IsConsole(1));
  platform::InitConsoleStreams();
  std::cout << "隧道访问信息 / Tunnel\n" << std::flush;
  // The engine log's way out, after a character cut in two by the C++ stream.
  std::cout << "\xE2\x82" << std::flush;
  EXPECT_FALSE(platform::WriteStd(1, "\xAC from the log\n"));
  std::cout.rdbuf(saved_buf);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(f);
  EXPECT_EQ(Slurp(path), "隧道访问信息 / Tunnel\n€ from the log\n");
}

TEST(ConsoleText, OnlyASequenceCutAtTheEndWaits) {
  const struct {
    std::string_view bytes;
    size_t complete;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9", 2},              // é whole
      {"a\xC3", 1},                  // é cut after its lead byte
      {"a\xE2\x82", 1},              // € cut after two of its three bytes
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98", 0},           // a four-byte character cut after three
      {"x\xF0\x9F\x98\x80", 5},
      {"\x80\x80", 2},               // stray continuation bytes: invalid, converted now
      {"a\xFF", 2},                  // never a lead byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::CompleteUtf8(c.bytes), c.complete) << testing::PrintToString(std::string(c.bytes));
  }
}

// Text written to a console arrives as characters, also when the writes cut characters in pieces;
// the C++ stream and WriteStd share what is cut between them.
TEST(ConsoleOutput, TextReachesTheConsoleWhole) {
  testsupport::ScreenBuffer screen;
  VORLO_NEED_CONSOLE(screen);
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xD0\x96";  // Grüße € Ж, a cell each
  std::string pending;
  for (char c : text) ASSERT_TRUE(win::WriteStdHandle(screen.get(), std::string_view(&c, 1), pending));
  EXPECT_TRUE(pending.empty());
  {
    testsupport::StdHandleSwap out(STD_OUTPUT_HANDLE, screen.get());
    EXPECT_TRUE(platform::IsConsole(1));
    std::streambuf* saved_buf = std::cout.rdbuf();
    platform::InitConsoleStreams();
    std::cout << " / \xE2\x82" << std::flush;
    EXPECT_FALSE(platform::WriteStd(1, "\xAC log"));
    std::cout.rdbuf(saved_buf);
  }
  const std::wstring want = L"Gr\u00fc\u00dfe \u20ac \u0416 / \u20ac log";
  EXPECT_EQ(screen.Row(0, static_cast<int>(want.size())), want);
}

TEST(PlatformWindows, ReadConsoleNoEchoNeedsAConsole) {
  // The test's standard input is not a console, so the no-echo read refuses it.
  if (platform::IsConsole(0)) GTEST_SKIP() << "standard input is a console";
  EXPECT_FALSE(platform::ReadConsoleNoEcho(0).has_value());
}
