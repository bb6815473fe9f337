// Engine logging: the process-wide log sink and the context logger.
//
// Every engine line goes to one sink, synchronously, one whole line at a time under one lock,
// to the standard output as it was when the sink was created:
//
//   2024/05/06 07:08:09 [I] [control.cpp:123] [runid] message
//
// local date and time, the level tag ([E] [W] [I] [D]; trace is below the threshold and never
// written), the base name and line of the logging call, the logger's labels, the message. The
// threshold starts at debug; SetLevel changes it for the whole process. Messages are formatted
// with vorlo::Sprintf (Go verbs: %v of an error is its text, of a duration "1m4s").
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <ostream>
#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"

namespace kiv::log {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// A library without std::source_location (clang 14 with libstdc++ 12, the fuzz build): lines
// carry no place.
struct SourceLocation {
  static constexpr SourceLocation current() noexcept { return {}; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
  constexpr std::uint_least32_t line() const noexcept { return 0; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
};
#endif

enum class Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// A format text together with the place of the logging call.
struct Fmt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, SourceLocation where = SourceLocation::current())
      : text(s), loc(where) {}
  std::string_view text;
  SourceLocation loc;
};

// ---- the sink ----

// Changes the threshold for the whole process (the observed run lowers it to kWarn).
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level);
// Writes one line: `labels` (already "[a] [b] ") and then `message`.
void Write(Level level, const SourceLocation& where, std::string_view labels,
           std::string_view message);
// Tests: send lines to `out` instead of the standard output; nullptr goes back to it.
void SetOutputForTesting(std::ostream* out);

namespace detail {
int LevelValue();
}
inline bool Enabled(Level level) { return static_cast<int>(level) >= detail::LevelValue(); }

// Context-free lines (no labels).
template <class... A>
void Errorf(Fmt f, const A&... a) {
  if (Enabled(Level::kError)) Write(Level::kError, f.loc, {}, vorlo::Sprintf(f.text, a...));
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, f.loc, {}, vorlo::Sprintf(f.text, a...));
}
template <class... A>
void Infof(Fmt f, const A&... a) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, f.loc, {}, vorlo::Sprintf(f.text, a...));
}
template <class... A>
void Debugf(Fmt f, const A&... a) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, f.loc, {}, vorlo::Sprintf(f.text, a...));
}
template <class... A>
void Tracef(Fmt f, const A&... a) {
  if (Enabled(Level::kTrace)) Write(Level::kTrace, f.loc, {}, vorlo::Sprintf(f.text, a...));
}

// ---- the context logger ----

// Labels, oldest first, written as "[label] " each before every message. The label string is
// replaced as a whole, so a line logged while it changes carries the old or the new labels.
class Logger {
 public:
  Logger() = default;

  Logger& ResetPrefixes();
  Logger& AppendPrefix(std::string prefix);
  // An independent copy: labels added to it do not show on this logger's lines.
  std::shared_ptr<Logger> Spawn() const;

  std::vector<std::string> Prefixes() const;
  std::string PrefixString() const;

  template <class... A>
  void Error(Fmt f, const A&... a) const { Log(Level::kError, f, a...); }
  template <class... A>
  void Warn(Fmt f, const A&... a) const { Log(Level::kWarn, f, a...); }
  template <class... A>
  void Info(Fmt f, const A&... a) const { Log(Level::kInfo, f, a...); }
  template <class... A>
  void Debug(Fmt f, const A&... a) const { Log(Level::kDebug, f, a...); }
  template <class... A>
  void Trace(Fmt f, const A&... a) const { Log(Level::kTrace, f, a...); }

 private:
  template <class... A>
  void Log(Level level, const Fmt& f, const A&... a) const {
    if (!Enabled(level)) return;
    Write(level, f.loc, PrefixString(), vorlo::Sprintf(f.text, a...));
  }

  mutable std::mutex mu_;
  std::vector<std::string> prefixes_;
  std::string prefixString_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// A child of `parent` that carries `logger`.
vorlo::Context NewContext(const vorlo::Context& parent, LoggerPtr logger);
// The logger a context carries, or a fresh logger without labels.
LoggerPtr FromContextSafe(const vorlo::Context& ctx);

}  // namespace kiv::log
