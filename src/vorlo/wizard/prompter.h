// Questions to a person: the Prompter interface and its console implementation.
//
// The setup wizard asks everything through a Prompter, so it runs the same against a console or
// against scripted answers. TerminalPrompter writes prompts to an output stream and reads answers
// line by line from one input stream that it keeps for every question, so answers typed ahead or
// piped in for later questions are not lost. Invalid menu and yes/no answers are asked again
// without limit; only the end of the input (ErrEOF) or a read error ends a question early.
#pragma once

#include <initializer_list>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace vorlo::wizard {

class Prompter {
 public:
  virtual ~Prompter() = default;

  // A numbered menu; the zero-based index of the chosen option.
  virtual Result<int> Choose(const std::string& label, const std::vector<std::string>& options) = 0;
  // A numbered menu answered with comma-separated numbers; the indices in the order typed.
  virtual Result<std::vector<int>> ChooseMany(const std::string& label,
                                              const std::vector<std::string>& options) = 0;
  virtual Result<bool> Confirm(const std::string& label, bool default_yes) = 0;
  // One trimmed line; an empty answer gives def.
  virtual Result<std::string> Line(const std::string& label, const std::string& def) = 0;
  // A secret: not echoed at a console, never trimmed.
  virtual Result<std::string> Password(const std::string& label) = 0;
  // printf-style output (the verbs of Sprintf).
  virtual void PrintfArgs(std::string_view format, std::initializer_list<FmtArg> args) = 0;
  // The arguments separated by single spaces, then a line break.
  virtual void PrintlnArgs(std::initializer_list<FmtArg> args) = 0;

  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    PrintfArgs(format, {FmtArg(args)...});
  }
  template <class... A>
  void Println(const A&... args) {
    PrintlnArgs({FmtArg(args)...});
  }
};

class TerminalPrompter : public Prompter {
 public:
  // Where answers come from; standard input when null. Every question reads through this one
  // stream, whose buffer keeps what was read ahead.
  std::istream* In = nullptr;
  // The operating-system descriptor that In reads, or -1 when In is not a file. Only a descriptor
  // that is a console gets the no-echo password read.
  int InFD = -1;
  // Where prompts go; standard output when null.
  std::ostream* Out = nullptr;
  // Once this is cancelled (Ctrl+C), the question being read ends with its error as soon as the
  // read returns, and no further question is asked.
  Context Interrupt = Context::Background();

  Result<int> Choose(const std::string& label, const std::vector<std::string>& options) override;
  Result<std::vector<int>> ChooseMany(const std::string& label,
                                      const std::vector<std::string>& options) override;
  Result<bool> Confirm(const std::string& label, bool default_yes) override;
  Result<std::string> Line(const std::string& label, const std::string& def) override;
  Result<std::string> Password(const std::string& label) override;
  void PrintfArgs(std::string_view format, std::initializer_list<FmtArg> args) override;
  void PrintlnArgs(std::initializer_list<FmtArg> args) override;

  // The next line without its trailing "\r" and "\n" characters. A last line without a line feed
  // counts when it is not empty; the end of input with nothing read is ErrEOF.
  Result<std::string> readLine();

 private:
  std::istream& input();
  std::ostream& output();
  void printMenu(const std::string& label, const std::vector<std::string>& options);
};

// A prompter on the process's standard input (descriptor 0) and standard output.
std::shared_ptr<TerminalPrompter> NewTerminalPrompter();

}  // namespace vorlo::wizard
