/*
 * Turns an argument list into values stored through pointers that were registered by name
 * beforehand. Parse walks the list from the left, looks each name up among the booleans, then the
 * strings, then the help names, and keeps the remainder for Args. Targets are written as their
 * options are met, so a failure part way leaves earlier ones changed.
 */
#include "vorlo/cli/flags.h"

#include "base/format.h"

namespace vorlo::cli {

const Error ErrHelp = Error::New("flag: help requested");

// On false, out keeps its old value; a spelling such as "yes" or "tRUE" is refused.
bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::ostream* out, std::function<void(std::ostream&)> usage)
    : out_(out), usage_(std::move(usage)) {}

void FlagSet::String(const std::string& name, std::string* target) { strings_[name] = target; }
void FlagSet::Bool(const std::string& name, bool* target) { bools_[name] = target; }

Error FlagSet::Fail(const std::string& line) {
  if (out_ != nullptr) {
    *out_ << line << "\n";
    if (usage_) usage_(*out_);
  }
  return Error::New(line);
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Only the first "=" splits: "-a=b=c" gives "a" and "b=c", while "-a=" gives a present but
    // empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (auto b = bools_.find(name); b != bools_.end()) {
      // A bare boolean never takes the next argument, so "-v false" sets true and leaves "false"
      // in rest_.
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return Fail(Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      *b->second = v;
    } else if (auto s = strings_.find(name); s != strings_.end()) {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        // Taken as it stands, even when it begins with "-".
        value = args[++i];
      }
      *s->second = value;
    } else if (name == "h" || name == "help") {
      if (out_ != nullptr && usage_) usage_(*out_);
      return ErrHelp;
    } else {
      return Fail("flag provided but not defined: -" + name);
    }
    given_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace vorlo::cli
