/*
 * Turns calendar fields, clock readings and RFC 3339 text into a count of seconds from year 1 plus
 * nanoseconds, and back again. Unix brings the nanoseconds into range for the other constructors,
 * and ParseRFC3339 checks syntax and ranges before handing over to Date. Fields is the way back:
 * it adds the zone offset and splits the sum into days and time of day, which the two formatters
 * use. The stored seconds are always UTC, so changing the offset changes how a time reads, not
 * which instant it is.
 */
#include "base/time.h"

#include <limits>

#include "base/format.h"

namespace vorlo {

namespace {

constexpr int64_t kUnixToInternal = 62135596800;  // seconds from 0001-01-01 to 1970-01-01
constexpr int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the very end.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first: -1 gives era -1 and yoe
  // 399, never a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: for
  // April, 155 / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01, for which the other terms add up to exactly 719468.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the era's last day, 146096,
  // they leave 145999 and so year 399; a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity for a positive b, so what is left over is never negative: -1
// over 86400 is -1, leaving 86399.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  // The carry is taken while nsec still has its original value. Unix(0, -1) becomes second -1 with
  // 999999999 nanoseconds.
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanos), ns - FloorDiv(ns, kNanos) * kNanos);
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, int offset_seconds) {
  // Normalise the month into 1..12 first; days, hours and the rest fold into the total.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 gives m0 = -1, which becomes December of the year before.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Counting on from the first of the month lets any day number roll over: 30 February 2023
  // becomes 2 March.
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  // A zone east of UTC is ahead of it, so its offset is subtracted: 01:00 at +3600 is 00:00 UTC.
  const int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second -
                       offset_seconds;
  Time t = Unix(secs, nanosecond);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixSeconds() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixNano() const {
  const int64_t s = UnixSeconds();
  // The spare second keeps s * kNanos + nsec_ from overflowing at either limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (s > kMax) return std::numeric_limits<int64_t>::max();
  if (s < -kMax) return std::numeric_limits<int64_t>::min();
  return s * kNanos + nsec_;
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time::Civil Time::Fields() const {
  const int64_t local = UnixSeconds() + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // Both nanosecond parts are below one second, so their sum cannot overflow and Unix carries at
  // most one second.
  Time t = Unix(UnixSeconds() + FloorDiv(n, kNanos), int64_t{nsec_} + (n - FloorDiv(n, kNanos) * kNanos));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * kNanos + (nsec_ - earlier.nsec_));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(UnixSeconds()) + std::chrono::nanoseconds(nsec_)));
}

std::string Time::FormatRFC3339() const {
  const Civil c = Fields();
  std::string out;
  if (c.year < 0) {
    out = Sprintf("-%04d", -c.year);
  } else {
    out = Sprintf("%04d", c.year);
  }
  out += Sprintf("-%02d-%02dT%02d:%02d:%02d", c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Nine digits keep the place value before the zeros are cut: 5000000 becomes 005000000 and
    // then .005.
    std::string frac = Sprintf("%09d", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    const int off = offset_ < 0 ? -offset_ : offset_;
    out += Sprintf("%s%02d:%02d", offset_ < 0 ? "-" : "+", off / 3600, off % 3600 / 60);
  }
  return out;
}

Result<std::string> Time::MarshalRFC3339() const {
  const int64_t y = Fields().year;
  // The year is the one in the time's own zone, so the offset can push an instant near the end of
  // 9999 out of range.
  if (y < 0 || y > 9999) return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  return FormatRFC3339();
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view reason) {
    return Errorf("parsing time %q: %s", s, reason);
  };
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one for the zone; this length check also
  // makes the read of s[19] below valid.
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return fail("not an RFC 3339 date-time");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // The month must already be checked, since DaysIn uses it as an array index.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (s[pos] == '.') {
    pos++;
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" adds 5 * 100000000. After nine digits scale is 0, so further digits are accepted but
      // add nothing.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return fail("missing fraction digits");
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The sign covers hours and minutes alike: -01:30 is -5400. It is read before pos moves past
    // the zone.
    offset = static_cast<int>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone");
  }
  if (pos != s.size()) return fail("extra text after the zone");
  return Date(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
              static_cast<int>(minute), static_cast<int>(second), nsec, offset);
}

}  // namespace vorlo
