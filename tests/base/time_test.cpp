/*
 * Checks RFC 3339 times by parsing text, comparing seconds and nanoseconds, and formatting the
 * result again, then covers the zero value, zone offsets, nanosecond borrow and refused input. The
 * output can differ from the input: trailing zeros of the fraction go, and digits past the ninth
 * are dropped.
 */
#include "base/time.h"

#include <gtest/gtest.h>

using namespace vorlo;

namespace {

TEST(Time, RFC3339RoundTrips) {
  // unix is the whole second at or before the instant and nsec counts forward from it. So 0.1 s
  // before the epoch is -1 and 900000000.
  struct Case { const char* in; const char* out; int64_t unix; int32_t nsec; };
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z", 1714979289, 0},
      {"2024-05-06T07:08:09.500Z", "2024-05-06T07:08:09.5Z", 1714979289, 500000000},
      {"2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09.000000001Z", 1714979289, 1},
      {"2024-05-06T07:08:09.1234567891Z", "2024-05-06T07:08:09.123456789Z", 1714979289, 123456789},
      {"2024-05-06T09:08:09+02:00", "2024-05-06T09:08:09+02:00", 1714979289, 0},
      {"2024-05-05T21:38:09-09:30", "2024-05-05T21:38:09-09:30", 1714979289, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z", -62162035200, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -1, 900000000},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    // The offset survives the round trip: 09:08:09+02:00 has the same unix value as 07:08:09Z but
    // keeps its own text.
    EXPECT_EQ(t->FormatRFC3339(), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(0).In(3600).FormatRFC3339(), "1970-01-01T01:00:00+01:00");
  // One nanosecond before second 1 borrows a whole second, leaving 0 s and 999999999 ns.
  EXPECT_EQ(Time::Unix(1, -1).UnixSeconds(), 0);
  EXPECT_EQ(Time::Unix(1, -1).Nanosecond(), 999999999);

  for (const char* bad : {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-02-30T00:00:00Z",
                          "2024-05-06T24:00:00Z", "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09+0200",
                          "2024-05-06T07:08:09Zjunk", "24-05-06T07:08:09Z", ""}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
  // The text form has room for four year digits and no sign, so year -1 is an error while year 0
  // still works.
  EXPECT_FALSE(Time::Date(-1, 12, 31, 0, 0, 0).MarshalRFC3339().has_value());
  EXPECT_TRUE(Time::Date(0, 1, 1, 0, 0, 0).MarshalRFC3339().has_value());
}

}  // namespace
