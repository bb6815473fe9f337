// Time: a UTC instant with nanoseconds plus the zone offset it was written in.
//
// The default value is the zero time, 0001-01-01T00:00:00Z. Formatting and parsing follow
// RFC 3339 with nanosecond precision (trailing zeros of the fraction dropped). Only years 0 to 9999
// can be written as RFC 3339; MarshalRFC3339 reports the others as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlo {

class Time {
 public:
  // Calendar fields of a time in its own zone offset.
  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    int32_t nanosecond;
  };

  Time() = default;

  // The current time in UTC.
  static Time Now();
  // The instant sec/nsec after 1970-01-01T00:00:00Z, in UTC. nsec may be outside [0, 1e9).
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // The instant with the given calendar fields read in the zone `offset_seconds` east of UTC.
  // Out-of-range fields are normalised (month 13 is January of the next year, and so on).
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second,
                   int64_t nanosecond = 0, int offset_seconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  // RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"): any number of fraction digits (beyond nine
  // they are truncated), "Z" or a numeric offset. Errors read `parsing time "<text>": <reason>`.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const;
  // Nanoseconds since the Unix epoch (saturates outside roughly 1678..2262).
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  // Zone offset in seconds east of UTC.
  int OffsetSeconds() const { return offset_; }
  Civil Fields() const;

  // The same instant seen in UTC / in another zone offset.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same offset.
  bool operator==(const Time& o) const { return Equal(o) && offset_ == o.offset_; }

  std::chrono::system_clock::time_point ToSystem() const;

  // RFC 3339 with nanoseconds, trailing zeros dropped, "Z" or ±hh:mm. Any year is written (a year
  // outside 0..9999 gives a text that does not parse back); MarshalRFC3339 refuses those.
  std::string FormatRFC3339() const;
  Result<std::string> MarshalRFC3339() const;

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;
};

}  // namespace vorlo
