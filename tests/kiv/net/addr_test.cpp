/*
 * Checks that host:port text is split and joined correctly, with the port kept as text in one
 * table and as a uint16_t in the other. Each row is split first, and only rows that should succeed
 * go on to the field checks, so the empty fields of refused rows are never compared.
 */
#include "kiv/net/addr.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(HostPort, SplitAndJoin) {
  struct Case { const char* in; const char* host; const char* port; bool ok; };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"[::1]:443", "::1", "443", true},
      {"example.com:7000", "example.com", "7000", true},
      {"example.com", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]80", "", "", false},
      {"[::1]:80:81", "", "", false},
      {"[::1]", "", "", false},
      {"a]b:80", "", "", false},
      {"[a[b]:80", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    // Joining must restore the brackets that the split removed: "[::1]:443" splits into "::1" and
    // "443" and has to come back unchanged.
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.in);
  }
}

// Ports 0 and 65535 are the accepted ends and 65536 is one too many; "000080" is refused even
// though its value would fit.
TEST(HostPort, NumericPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", 80}, {":3000", true, "", 3000},
      {"[::1]:7000", true, "::1", 7000},       {"host:0", true, "host", 0},
      {"host:65535", true, "host", 65535},     {"::1:7000", false, "", 0},
      {"localhost:http", false, "", 0},        {"host:65536", false, "", 0},
      {"host:000080", false, "", 0},           {"host:", false, "", 0},
      {"host:-1", false, "", 0},               {"host", false, "", 0},
      {"[::1]7000", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPortNumber(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("::1", uint16_t{7000}), "[::1]:7000");
  EXPECT_EQ(JoinHostPort("", uint16_t{80}), ":80");
}

}  // namespace
}  // namespace kiv
