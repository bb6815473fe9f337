/*
 * Asks questions on a terminal or any pair of streams. Prompts are flushed as they are written, so
 * they show before the read blocks. Line, and through it Confirm and the two menus, reads with
 * readLine, which turns cancellation, read errors and end of input into errors. Password uses it
 * too unless the descriptor is a console. The asking loops repeat on a bad answer but leave on any
 * such error.
 */
#include "vorlo/wizard/prompter.h"

#include <iostream>
#include <limits>
#include <set>

#include "base/platform/platform.h"
#include "base/strings.h"

namespace vorlo::wizard {

namespace {

// A decimal integer with an optional sign, nothing else around it.
bool parseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Keeps v * 10 + d within uint64, so a long run of digits is refused instead of wrapping round
    // to a small number that might pass as a menu choice.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (v > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

std::shared_ptr<TerminalPrompter> NewTerminalPrompter() {
  auto p = std::make_shared<TerminalPrompter>();
  p->In = &std::cin;
  p->InFD = 0;
  p->Out = &std::cout;
  return p;
}

std::istream& TerminalPrompter::input() { return In != nullptr ? *In : std::cin; }
std::ostream& TerminalPrompter::output() { return Out != nullptr ? *Out : std::cout; }

void TerminalPrompter::PrintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  output() << SprintfArgs(format, args) << std::flush;
}

void TerminalPrompter::PrintlnArgs(std::initializer_list<FmtArg> args) {
  // The line is put together first and written in one go, with its line break.
  std::string line;
  bool first = true;
  for (const FmtArg& a : args) {
    if (!first) line += ' ';
    first = false;
    line += SprintfArgs("%v", {a});
  }
  line += '\n';
  output() << line << std::flush;
}

Result<std::string> TerminalPrompter::readLine() {
  // Checked before reading so that a cancelled prompter does not block on input, and again after
  // the read because the cancellation may have come while it was waiting.
  if (Error stop = Interrupt.Err()) return stop;
  std::istream& in = input();
  std::string line;
  std::getline(in, line);
  // Comes before the stream checks: when the read was cut short by the interrupt, the caller sees
  // the cancellation and not an end of input.
  if (Error stop = Interrupt.Err()) return stop;
  if (in.bad()) return Error::New("read standard input: input/output error");
  // getline sets the fail bit when it extracts nothing. A final "abc" without a line feed sets
  // only the end bit and is returned; an empty line still consumes its line feed, so it succeeds
  // as "".
  if (in.fail()) return ErrEOF;  // nothing at all before the end
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

Result<std::string> TerminalPrompter::Line(const std::string& label, const std::string& def) {
  if (!def.empty()) {
    Printf("%s [%s]: ", label, def);
  } else {
    Printf("%s: ", label);
  }
  auto line = readLine();
  if (!line) return line.error();
  std::string answer(TrimSpace(*line));
  if (answer.empty()) return def;
  return answer;
}

Result<std::string> TerminalPrompter::Password(const std::string& label) {
  Printf("%s: ", label);
  // Without a console, as with piped input, the secret is read as an ordinary line from the shared
  // stream.
  if (InFD >= 0 && platform::IsConsole(InFD)) {
    if (Error stop = Interrupt.Err()) return stop;
    auto secret = platform::ReadConsoleNoEcho(InFD);
    // The Enter key was not echoed: end the prompt's line ourselves, also after a failure.
    Printf("\n");
    // An interrupt during the read takes precedence over whatever was typed, so a partly entered
    // secret is not returned.
    if (Error stop = Interrupt.Err()) return stop;
    return secret;
  }
  return readLine();
}

Result<bool> TerminalPrompter::Confirm(const std::string& label, bool default_yes) {
  const std::string question = label + (default_yes ? " [Y/n]" : " [y/N]");
  for (;;) {
    // The empty default makes a blank answer come back as "", which is then mapped to default_yes.
    auto line = Line(question, "");
    if (!line) return line.error();
    const std::string answer = ToLowerASCII(TrimSpace(*line));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    Println("Please answer yes or no.");
  }
}

void TerminalPrompter::printMenu(const std::string& label, const std::vector<std::string>& options) {
  std::string menu = label + "\n";
  for (size_t i = 0; i < options.size(); i++) menu += Sprintf("  %d) %s\n", i + 1, options[i]);
  output() << menu << std::flush;
}

Result<int> TerminalPrompter::Choose(const std::string& label, const std::vector<std::string>& options) {
  if (options.empty()) return Errorf("%s: no options", label);
  for (;;) {
    printMenu(label, options);
    auto line = Line("Choose", "");
    if (!line) return line.error();
    int64_t n = 0;
    // The range is tested on the 64-bit value before the cast to int. With three options, "3"
    // gives index 2, while "0", "4" and "x" show the menu again.
    if (parseInt(TrimSpace(*line), &n) && n >= 1 && n <= static_cast<int64_t>(options.size())) {
      return static_cast<int>(n - 1);
    }
    Println("Please choose a valid number.");
  }
}

Result<std::vector<int>> TerminalPrompter::ChooseMany(const std::string& label,
                                                      const std::vector<std::string>& options) {
  if (options.empty()) return Errorf("%s: no options", label);
  for (;;) {
    printMenu(label, options);
    auto line = Line("Choose one or more, comma-separated", "");
    if (!line) return line.error();
    // Fresh for each attempt, so numbers from a refused answer do not carry over to the next one.
    std::vector<int> chosen;
    std::set<int64_t> seen;
    bool ok = true;
    // One bad or repeated number rejects the whole answer. With three options, "3, 1" gives {2,
    // 0}; "1,1" fails at the second insert and "1,4" at the range test, and both ask again.
    for (std::string_view piece : Split(*line, ",")) {
      int64_t n = 0;
      if (!parseInt(TrimSpace(piece), &n) || n < 1 || n > static_cast<int64_t>(options.size()) ||
          !seen.insert(n).second) {
        ok = false;
        break;
      }
      chosen.push_back(static_cast<int>(n - 1));
    }
    if (ok) return chosen;
    Println("Please choose valid numbers.");
  }
}

}  // namespace vorlo::wizard
