// The terminal prompter as a table: scripted input, the exact text written, and what each
// question returned.
#include "vorlo/wizard/prompter.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <functional>
#include <sstream>
#include <thread>

using namespace vorlo;
using vorlo::wizard::TerminalPrompter;

namespace {

// What a question returned, as text: the value, or "error: <text>".
template <class T>
std::string Show(const Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "yes" : "no";
  } else if constexpr (std::is_same_v<T, int>) {
    return std::to_string(*r);
  } else if constexpr (std::is_same_v<T, std::vector<int>>) {
    std::string s;
    for (int i : *r) s += (s.empty() ? "" : ",") + std::to_string(i);
    return "[" + s + "]";
  } else {
    return "\"" + *r + "\"";
  }
}

// Asks in the order given (operands of + have no fixed order) and joins the results with " | ".
std::string Seq(std::initializer_list<std::function<std::string()>> asks) {
  std::string s;
  for (const auto& ask : asks) s += (s.empty() ? "" : " | ") + ask();
  return s;
}

const std::vector<std::string> kTwo = {"Use existing tunnel", "Create new tunnel"};
const std::vector<std::string> kThree = {"web", "ssh", "db"};
constexpr char kMenu2[] = "Pick\n  1) Use existing tunnel\n  2) Create new tunnel\nChoose: ";
constexpr char kMenu3[] = "Pick\n  1) web\n  2) ssh\n  3) db\nChoose one or more, comma-separated: ";

struct Case {
  std::string name;
  std::string input;
  // Asks the questions; returns what they returned, one Show() per question, joined by " | ".
  std::function<std::string(TerminalPrompter&)> ask;
  std::string want_output;
  std::string want_results;
};

}  // namespace

TEST(TerminalPrompter, ScriptedAnswers) {
  const Case cases[] = {
      {"line: spaces give the default", "   \n",
       [](TerminalPrompter& p) { return Show(p.Line("Local address", "127.0.0.1:3000")); },
       "Local address [127.0.0.1:3000]: ", "\"127.0.0.1:3000\""},
      {"line: the answer is trimmed", "  10.0.0.5:80 \r\n",
       [](TerminalPrompter& p) { return Show(p.Line("Local address", "127.0.0.1:3000")); },
       "Local address [127.0.0.1:3000]: ", "\"10.0.0.5:80\""},
      {"line: no default, no brackets", "\n",
       [](TerminalPrompter& p) { return Show(p.Line("Tunnel name", "")); }, "Tunnel name: ", "\"\""},
      {"line: end of input", "",
       [](TerminalPrompter& p) { return Show(p.Line("Email", "")); }, "Email: ", "error: EOF"},
      {"piped line then password: the password keeps its spaces, the last line needs no line feed",
       "me@example.com\n  pass word \r\n",
       [](TerminalPrompter& p) {
         return Seq({[&] { return Show(p.Line("Email", "")); }, [&] { return Show(p.Password("Password")); }});
       },
       "Email: Password: ", "\"me@example.com\" | \"  pass word \""},
      {"password without a line feed at the end", "secret",
       [](TerminalPrompter& p) { return Show(p.Password("Password")); }, "Password: ", "\"secret\""},
      {"confirm: YES, spaced Yes, N, empty", "YES\n  Yes \nN\n\n",
       [](TerminalPrompter& p) {
         return Seq({[&] { return Show(p.Confirm("Go?", false)); }, [&] { return Show(p.Confirm("Go?", false)); },
                     [&] { return Show(p.Confirm("Go?", true)); }, [&] { return Show(p.Confirm("Go?", true)); }});
       },
       "Go? [y/N]: Go? [y/N]: Go? [Y/n]: Go? [Y/n]: ", "yes | yes | no | yes"},
      {"confirm: yep and 0 are asked again", "yep\n0\nno\n",
       [](TerminalPrompter& p) { return Show(p.Confirm("Connect now?", true)); },
       "Connect now? [Y/n]: Please answer yes or no.\nConnect now? [Y/n]: Please answer yes or no.\n"
       "Connect now? [Y/n]: ",
       "no"},
      {"confirm: end of input is no with the error", "maybe\n",
       [](TerminalPrompter& p) { return Show(p.Confirm("Go?", true)); },
       "Go? [Y/n]: Please answer yes or no.\nGo? [Y/n]: ", "error: EOF"},
      {"choose: 0, 3, x and empty are asked again with the menu; 2 is index 1", "0\n3\nx\n\n2\n",
       [](TerminalPrompter& p) { return Show(p.Choose("Pick", kTwo)); },
       std::string(kMenu2) + "Please choose a valid number.\n" + kMenu2 + "Please choose a valid number.\n" +
           kMenu2 + "Please choose a valid number.\n" + kMenu2 + "Please choose a valid number.\n" + kMenu2,
       "1"},
      {"choose: +1 is index 0", " +1 \n", [](TerminalPrompter& p) { return Show(p.Choose("Pick", kTwo)); },
       kMenu2, "0"},
      {"choose: no options", "1\n", [](TerminalPrompter& p) { return Show(p.Choose("Pick", {})); }, "",
       "error: Pick: no options"},
      {"choose many: order as typed", "3, 1\n",
       [](TerminalPrompter& p) { return Show(p.ChooseMany("Pick", kThree)); }, kMenu3, "[2,0]"},
      {"choose many: repeats, empty pieces, out of range and empty answers are rejected whole",
       "1,1\n1,\n1,4\n\n1,,2\n2\n",
       [](TerminalPrompter& p) { return Show(p.ChooseMany("Pick", kThree)); },
       std::string(kMenu3) + "Please choose valid numbers.\n" + kMenu3 + "Please choose valid numbers.\n" +
           kMenu3 + "Please choose valid numbers.\n" + kMenu3 + "Please choose valid numbers.\n" + kMenu3 +
           "Please choose valid numbers.\n" + kMenu3,
       "[1]"},
      {"choose many: end of input", "", [](TerminalPrompter& p) { return Show(p.ChooseMany("Pick", kThree)); },
       kMenu3, "error: EOF"},
      {"choose many: no options", "", [](TerminalPrompter& p) { return Show(p.ChooseMany("Select tunnels", {})); },
       "", "error: Select tunnels: no options"},
      {"printf and println", "",
       [](TerminalPrompter& p) {
         p.Printf("Configuration saved for %d tunnel(s).\n", 2);
         p.Println("a", 1, "b c");
         return std::string();
       },
       "Configuration saved for 2 tunnel(s).\na 1 b c\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream out;
    TerminalPrompter p;
    p.In = &in;
    p.Out = &out;
    EXPECT_EQ(c.ask(p), c.want_results);
    EXPECT_EQ(out.str(), c.want_output);
  }
}

// Answers piped for several questions arrive in one read; none of them is lost between questions.
TEST(TerminalPrompter, ReadAheadServesLaterQuestions) {
  std::istringstream in("me@example.com\nhunter2\n2\n\nweb\n\n");
  std::ostringstream out;
  TerminalPrompter p;
  p.In = &in;
  p.Out = &out;
  EXPECT_EQ(Show(p.Line("Email", "")), "\"me@example.com\"");
  EXPECT_EQ(Show(p.Password("Password")), "\"hunter2\"");
  EXPECT_EQ(Show(p.Choose("Tunnel setup", kTwo)), "1");
  EXPECT_EQ(Show(p.Line("Tunnel type", "http")), "\"http\"");
  EXPECT_EQ(Show(p.Line("Tunnel name", "")), "\"web\"");
  EXPECT_EQ(Show(p.Line("Subdomain", "web")), "\"web\"");
  EXPECT_EQ(Show(p.Line("Local address", "")), "error: EOF");
}

// A pseudo-terminal stands in for the console here: Windows has none, and under headless wine no
// console can be typed into (the Windows console read is in base/platform_windows_test.cpp).
#ifndef _WIN32
// At a console the password is read without echo; the Enter key is not echoed, so the prompter
// ends the line itself, also when the read fails.
TEST(TerminalPrompter, PasswordAtAConsole) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::istringstream unused("not read\n");
  std::ostringstream out;
  TerminalPrompter p;
  p.In = &unused;
  p.InFD = slave;
  p.Out = &out;
  auto type_when_raw = [](int term, std::string typed) {
    return std::thread([term, typed] {
      // Type once the terminal has left line mode, as a person would after seeing the prompt.
      termios t{};
      for (int i = 0; i < 5000 && ::tcgetattr(term, &t) == 0 && (t.c_lflag & ICANON) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (typed.empty()) {
        ::close(term);  // the terminal goes away instead
      } else {
        (void)!::write(term, typed.data(), typed.size());
      }
    });
  };
  std::thread typist = type_when_raw(master, "hunt\x7f" "ter2 \r");
  auto got = p.Password("Password");
  typist.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hunter2 ");
  EXPECT_EQ(out.str(), "Password: \n");
  // Nothing of the secret came back to the terminal.
  pollfd pfd{master, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 50), 0);
  ::close(master);
  ::close(slave);

  // The terminal goes away during the read: it fails, and the line still ends.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  p.InFD = slave;
  out.str("");
  typist = type_when_raw(master, "");
  auto failed = p.Password("Password");
  typist.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(out.str(), "Password: \n");
  ::close(slave);
}
#endif

// Ctrl+C (the cancelled context) ends the question being asked once its read returns, and asks
// nothing more; menus do not go round again.
TEST(TerminalPrompter, InterruptEndsTheQuestions) {
  std::istringstream in("\n\nme@example.com\n");
  std::ostringstream out;
  TerminalPrompter p;
  p.In = &in;
  p.Out = &out;
  Context ctx = Context::Background().WithCancel();
  p.Interrupt = ctx;
  ctx.Cancel();
  auto chosen = p.Choose("Pick", kTwo);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(Is(chosen.error(), ErrCanceled));
  EXPECT_EQ(out.str(), kMenu2);
  EXPECT_EQ(p.Password("Password").error().Message(), "context canceled");
}
