// Go-style text: printf with the verbs %v %s %d %q %t %w %x %%, %q quoting, and durations.
//
// Errorf keeps only the text of its error arguments; Wrapf keeps the error given for %w as the
// cause, so Is() still finds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vorlo {

// One printf argument. Built implicitly from the types we print.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kError, kDuration, kDouble };

  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  FmtArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(i);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(i);
    }
  }
  FmtArg(double d) : kind_(Kind::kDouble), dbl_(d) {}
  FmtArg(const Error& e) : kind_(Kind::kError), str_(e ? std::string_view(e.Message()) : "<nil>"), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return int_; }
  uint64_t u() const { return uint_; }
  double d() const { return dbl_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_ = Kind::kString;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double dbl_ = 0;
  const Error* err_ = nullptr;
};

// Formats like Go's fmt.Sprintf for the verbs we use. Unknown verbs print as %!c(...).
std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// A new error with the formatted text; error arguments contribute only their text.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error::New(SprintfArgs(format, {FmtArg(args)...}));
}

// Like Errorf, and the argument printed by %w becomes the inspectable cause.
Error WrapfArgs(std::string_view format, std::initializer_list<FmtArg> args);
template <class... A>
Error Wrapf(std::string_view format, const A&... args) {
  return WrapfArgs(format, {FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, backslash escapes, \xNN for invalid UTF-8 bytes.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "1h2m3s", "1.5s", "500ms", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// UTF-8 helpers shared by the writers and the terminal filter.
// Decodes one rune at s[i]; returns the rune and its byte length, or (-1, 1) for an invalid byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int32_t r);
// True for runes that Go's unicode.IsPrint accepts (approximation for non-ASCII: everything but
// C0/C1 controls, U+00AD, line/paragraph separators, surrogates, BOM and noncharacters).
bool IsPrintRune(int32_t r);

}  // namespace vorlo
