// The command layer's structured log: one key=value line per record on standard output.
//
//   time=2024-05-06T07:08:09.123+02:00 level=INFO msg="handshake ok" server=kiv.example:7000 proxies=2
//
// time is local wall-clock time with milliseconds and the zone ("Z" at offset zero); texts are
// written bare unless they are empty or contain a space, "=", a double quote, a control or other
// non-printable character, non-ASCII white space or invalid UTF-8, in which case they are quoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace vorlo::cli {

struct LogAttr {
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v), quote_check(true) {}
  LogAttr(std::string k, const char* v) : LogAttr(std::move(k), std::string_view(v)) {}
  LogAttr(std::string k, const std::string& v) : LogAttr(std::move(k), std::string_view(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogAttr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)), quote_check(false) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false"), quote_check(false) {}

  std::string key;
  std::string value;
  bool quote_check;
};

// One record as a line (with its line feed).
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view msg, std::initializer_list<LogAttr> attrs);
// The text as written in a record: bare or quoted.
std::string LogText(std::string_view s);

// The process-wide log output (standard output unless replaced; null discards).
void SetLogOutput(std::ostream* out);
// An INFO record on the process-wide output.
void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
// The plain process logger: the text, without its trailing line feed, as an INFO record.
void PlainLog(std::string_view text);

}  // namespace vorlo::cli
