// A small command-line option parser with the program's conventions.
//
// Options come first, written with one or two dashes, "-name=value" or "-name value" (a boolean
// takes no separate value). Parsing stops at the first argument that does not start with "-", at a
// lone "-", or after "--" (consumed). "-h" and "-help" are help requests. Every other failure
// writes one diagnostic line and then the usage text to the output (when there is one).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlo::cli {

// Returned by Parse for -h / -help, after the usage text was written.
extern const Error ErrHelp;  // "flag: help requested"

// Go-style boolean texts: 1 0 t f T F true false TRUE FALSE True False.
bool ParseBool(std::string_view text, bool& out);

class FlagSet {
 public:
  // out may be null (nothing is written); usage writes the usage text to the stream it is given.
  FlagSet(std::ostream* out, std::function<void(std::ostream&)> usage);

  void String(const std::string& name, std::string* target);
  void Bool(const std::string& name, bool* target);

  Result<void> Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Names of the options that were given on the command line.
  const std::set<std::string>& Given() const { return given_; }

 private:
  Error Fail(const std::string& line);

  std::ostream* out_;
  std::function<void(std::ostream&)> usage_;
  std::map<std::string, std::string*> strings_;
  std::map<std::string, bool*> bools_;
  std::vector<std::string> rest_;
  std::set<std::string> given_;
};

}  // namespace vorlo::cli
