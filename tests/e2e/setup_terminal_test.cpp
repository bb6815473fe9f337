// `vorlo setup` at a real terminal (a tmux pane): a person types the answers, the password does
// not appear on the screen, and the connect that follows ends with Ctrl+C and exit code 0.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "harness.h"
#include "local_services.h"
#include "vorlo_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kEchoID[] = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c01";
constexpr char kWebID[] = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c02";
constexpr char kEmail[] = "new.user@example.com";
constexpr char kPassword[] = "Tr0ub4dor&3 horse";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A tmux server of its own (private socket) with one wide pane running a shell command.
class Terminal {
 public:
  Terminal(const std::string& dir, const std::string& command) : tmux_("tmux -f /dev/null -S " + dir + "/tmux.sock") {
    ok_ = std::system((tmux_ + " new-session -d -x 220 -y 60 " + Quote(command)).c_str()) == 0;
  }
  ~Terminal() { (void)!std::system((tmux_ + " kill-server >/dev/null 2>&1").c_str()); }
  bool ok() const { return ok_; }

  // Everything the pane shows, its history included, wrapped lines joined.
  std::string Screen() const { return Capture(tmux_ + " capture-pane -p -J -S - 2>/dev/null"); }
  // Waits until the screen shows text (the program prints it when it is ready for the next keys).
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Types text as keys, then presses Enter.
  void Type(const std::string& text) const {
    if (!text.empty()) (void)!std::system((tmux_ + " send-keys -l " + Quote(text)).c_str());
    (void)!std::system((tmux_ + " send-keys Enter").c_str());
  }
  void CtrlC() const { (void)!std::system((tmux_ + " send-keys C-c").c_str()); }
  // Waits until the pane's terminal has echo turned off (the program reads a secret): keys sent
  // earlier would still be in line mode, echoed and then discarded by the switch.
  bool WaitForNoEcho(std::chrono::seconds limit = 20s) const {
    std::string tty = Capture(tmux_ + " display-message -p '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY);
    if (fd < 0) return false;
    bool off = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!off && std::chrono::steady_clock::now() < deadline) {
      termios t{};
      off = ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) == 0;
      if (!off) std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    return off;
  }

 private:
  std::string tmux_;
  bool ok_ = false;
};

}  // namespace

TEST(SetupTerminal, PasswordIsNotShownAndTheConnectEndsWithCtrlC) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/bootstrap)";
  e2e::LocalService echo{e2e::LocalService::Kind::kEcho};
  e2e::LocalService web{e2e::LocalService::Kind::kWebPage, "<html>hi</html>"};
  const int public_port = e2e::FreePort();
  devtest::DevService svc({"--user", std::string(kEmail) + ":" + kPassword, "--tunnel",
                           std::string("id=") + kEchoID + ",type=tcp,name=echo,local=" + echo.Addr() +
                               ",remote=" + std::to_string(public_port),
                           "--tunnel",
                           std::string("id=") + kWebID + ",type=http,name=web,local=" + web.Addr() +
                               ",subdomain=web"});
  ASSERT_TRUE(svc.ok()) << svc.Log();
  // Removed last, after the terminal's tmux server (whose socket lives in it) has been stopped.
  struct TempDir {
    std::string path = devtest::MakeTempDir();
    ~TempDir() { std::filesystem::remove_all(path); }
  } temp;
  const std::string& dir = temp.path;
  const std::string exe = std::filesystem::absolute(e2e::VorloBinary()).string();
  // The pane keeps its last lines after vorlo ends: the exit code, then an idle shell read.
  Terminal term(dir, "env HOME=" + dir + " VORLO_API_URL=" + svc.api() + " " + exe +
                         " setup; echo \"[vorlo exited with $?]\"; read -r _");
  ASSERT_TRUE(term.ok());

  ASSERT_TRUE(term.WaitFor("Email: ")) << term.Screen();
  term.Type(kEmail);
  ASSERT_TRUE(term.WaitFor("Password: ")) << term.Screen();
  ASSERT_TRUE(term.WaitForNoEcho()) << term.Screen();
  term.Type(kPassword);
  ASSERT_TRUE(term.WaitFor("\nChoose: ")) << term.Screen();
  term.Type("1");
  ASSERT_TRUE(term.WaitFor("comma-separated: ")) << term.Screen();
  term.Type("2,1");
  ASSERT_TRUE(term.WaitFor("Connect now? [Y/n]: ")) << term.Screen();
  term.Type("");  // Enter: yes
  ASSERT_TRUE(term.WaitFor("按 Ctrl+C 停止。")) << term.Screen();
  // The tunnel that setup started works.
  std::string got;
  for (int i = 0; i < 200 && got != "ping\n"; i++) {
    got = e2e::Exchange(public_port, "ping\n", 5, 1000);
    if (got != "ping\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, "ping\n");

  term.CtrlC();
  ASSERT_TRUE(term.WaitFor("[vorlo exited with 0]")) << term.Screen();
  std::string screen = term.Screen();
  while (screen.ends_with("\n\n")) screen.pop_back();
  std::cout << "---- the terminal ----\n" << screen << "----------------------\n";
  EXPECT_EQ(screen.find(kPassword), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Tr0ub"), std::string::npos) << screen;
  // What a person sees, line by line: the typed answers echoed, the password line left empty.
  EXPECT_NE(screen.find(std::string("Email: ") + kEmail + "\nPassword: \nTunnel setup\n"
                        "  1) Use existing tunnel\n  2) Create new tunnel\nChoose: 1\n"
                        "Select tunnels\n  1) echo\n  2) web\nChoose one or more, comma-separated: 2,1\n"
                        "Configuration saved for 2 tunnel(s).\nConnect now? [Y/n]: \n"
                        "Connecting to " + svc.api() + " (2 tunnel(s))...\n"),
            std::string::npos)
      << screen;
}
