// Small helpers of the dev service: secure random values, digests, identifiers, times and the
// structured log line. Host:port texts and free ports (kiv/net/addr.h), hex and constant-time
// comparison (base/strings.h) and atomic files (base/platform/platform.h) are the engine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "base/platform/platform.h"
#include "base/strings.h"
#include "kiv/net/addr.h"

namespace devservice {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// n bytes from OpenSSL's RAND_bytes; aborts the process when the random source fails.
std::string RandomBytes(size_t n);
// Lower-case hex of n random bytes.
std::string RandomHex(size_t n);
// RFC 4648 base32 (A-Z, 2-7) without padding.
// A random version-4 UUID in canonical lower-case form.
std::string NewUUID();
// True for 8-4-4-4-12 lower-case hex digits.
bool IsCanonicalUUID(std::string_view s);
// True for a lower-case DNS label: 1 to 63 of a-z, 0-9 and '-', not starting or ending with '-'.
bool ValidSubdomain(std::string_view s);

// SHA-256 of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// MD5 of data as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);
// PBKDF2-HMAC-SHA-256 for password storage, hex.
std::string PasswordHash(std::string_view password, std::string_view salt);

// RFC 3339 in UTC with whole seconds ("2026-12-15T05:30:00Z").
std::string FormatTime(TimePoint t);
std::optional<TimePoint> ParseTime(std::string_view s);

// One structured log line on standard output:
//   time=... level=INFO msg="..." key=value ...
// Values with spaces, quotes or '=' are quoted. Lines are written whole and flushed.
using LogField = std::pair<std::string_view, std::string>;
void Log(std::string_view level, std::string_view msg, std::span<const LogField> fields);
inline void Log(std::string_view level, std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
}
inline void LogInfo(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log("INFO", msg, fields);
}
inline void LogWarn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log("WARN", msg, fields);
}
inline void LogError(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log("ERROR", msg, fields);
}
// The one line about a background task that ended by an exception.
inline void ReportTaskFailure(std::string_view task, std::string_view what) {
  LogError("task ended by an exception", {{"task", std::string(task)}, {"error", std::string(what)}});
}

}  // namespace devservice
