/*
 * Formats records as text lines and writes them to one shared stream. LogInfo builds the whole
 * line before it takes the mutex, so the lock covers just the write and flush, and records from
 * several threads do not mix. SetLogOutput swaps the pointer under the same mutex; the stream is
 * not owned here and must outlive its use.
 */
#include "vorlo/cli/log.h"

#include <iostream>
#include <mutex>

#include "base/format.h"
#include "base/platform/platform.h"
#include "base/strings.h"

namespace vorlo::cli {

namespace {

std::mutex g_mu;
std::ostream* g_out = &std::cout;

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quotes.
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7F)) return true;
      i++;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string LogText(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view msg, std::initializer_list<LogAttr> attrs) {
  const auto since = when.time_since_epoch();
  // Rounds down, not toward zero, so the remainder stays within 0 to 999 ms: -0.5 s gives second
  // -1 and 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  const platform::LocalTime lt = platform::ToLocalTime(secs.count());
  std::string line = Sprintf("time=%04d-%02d-%02dT%02d:%02d:%02d.%03d", lt.year, lt.month, lt.day,
                             lt.hour, lt.minute, lt.second, ms);
  const long off = lt.offset_seconds;
  if (off == 0) {
    line += "Z";
  } else {
    // The sign is split off first so that both fields are non-negative: -12600 gives "-03:30".
    const long a = off < 0 ? -off : off;
    line += Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", a / 3600, a % 3600 / 60);
  }
  line += " level=";
  line += level;
  line += " msg=" + LogText(msg);
  for (const auto& a : attrs) {
    line += " " + LogText(a.key) + "=" + (a.quote_check ? LogText(a.value) : a.value);
  }
  line += "\n";
  return line;
}

void SetLogOutput(std::ostream* out) {
  std::lock_guard l(g_mu);
  g_out = out;
}

void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  const std::string line = FormatLogLine(std::chrono::system_clock::now(), "INFO", msg, attrs);
  std::lock_guard l(g_mu);
  if (g_out != nullptr) {
    *g_out << line;
    g_out->flush();
  }
}

void PlainLog(std::string_view text) {
  // Drops one line feed only; a second would stay in the message and cause quoting.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  LogInfo(text);
}

}  // namespace vorlo::cli
