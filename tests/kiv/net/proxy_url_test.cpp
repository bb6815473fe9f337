/*
 * Runs ParseProxyURL over a table of proxy strings and compares the parts it returns. Rows marked
 * as failing are checked for rejection alone, and one of them is parsed again at the end to pin
 * the error text.
 */
#include "kiv/net/proxy_url.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ProxyURL, Parse) {
  // The host keeps its port and IPv6 brackets, and no default port is added. Credentials are split
  // before unescaping: "us%3Aer:p%40ss" gives user "us:er" and password "p@ss".
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    bool has_user;
    const char* user;
    const char* pass;
  };
  const Case cases[] = {
      {"", true, "", "", false, "", ""},
      {"http://u:p@127.0.0.1:3128", true, "http", "127.0.0.1:3128", true, "u", "p"},
      {"HTTP://proxy.example:8080/", true, "http", "proxy.example:8080", false, "", ""},
      {"socks5://us%3Aer:p%40ss@[::1]:1080", true, "socks5", "[::1]:1080", true, "us:er", "p@ss"},
      {"ntlm://CORP%5Calice:pw@proxy:8080", true, "ntlm", "proxy:8080", true, "CORP\\alice", "pw"},
      {"https://proxy.example", true, "https", "proxy.example", false, "", ""},
      // host:port without a scheme: the host name becomes the scheme, there is no host.
      {"proxy.example:3128", true, "proxy.example", "", false, "", ""},
      {"1.2.3.4:8080", false, "", "", false, "", ""},
      {"://x", false, "", "", false, "", ""},
      {"http://h:80x", false, "", "", false, "", ""},
      {"http://u:%zz@h:1", false, "", "", false, "", ""},
      // Escapes in the host only for bytes outside ASCII, and '%' itself.
      {"http://pr%C3%B6xy:8080", true, "http", "pr\xC3\xB6xy:8080", false, "", ""},
      {"http://a%25b", true, "http", "a%b", false, "", ""},
      {"http://h%3a99", false, "", "", false, "", ""},
      {"http://h%3A99:80", false, "", "", false, "", ""},
      {"http://h%40evil:80", false, "", "", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyURL(c.in);
    // ASSERT stops the test on a mismatch, so the field checks below don't read a result that
    // holds an error.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->scheme, c.scheme) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->has_user, c.has_user) << c.in;
    EXPECT_EQ(r->username, c.user) << c.in;
    EXPECT_EQ(r->password, c.pass) << c.in;
  }
  // A scheme can't start with a digit, so this text is taken as a path, and its first segment
  // holds a colon.
  EXPECT_EQ(ParseProxyURL("1.2.3.4:8080").error().Message(),
            "parse \"1.2.3.4:8080\": first path segment in URL cannot contain colon");
}

}  // namespace
}  // namespace kiv
