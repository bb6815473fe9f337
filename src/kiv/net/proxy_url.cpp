/*
 * Splits a proxy URL into scheme, user, password and host, and refuses malformed input with an
 * error that quotes it. ParseProxyURL narrows one view step by step: fragment, scheme, query, then
 * the authority between "//" and the next slash. Percent escapes are decoded last, on the separate
 * pieces, so that decoded characters cannot move a boundary.
 */
#include "kiv/net/proxy_url.h"

#include "base/format.h"

namespace kiv {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In the host, an escape may only stand for a byte outside ASCII (or "%25" for '%'): an escaped
// ':' or '@' would otherwise turn into a port or user part after the checks that look for them.
vorlo::Result<std::string> Unescape(std::string_view s, bool host = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist, so "%4" at the end of the text yields -1 and is refused.
    int hi = i + 2 < s.size() ? Unhex(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return vorlo::Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    }
    // A high digit below 8 means an ASCII byte: "%3A" is refused in a host, while "%C3%A9" passes.
    if (host && hi < 8 && s.substr(i, 3) != "%25") {
      return vorlo::Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    }
    out += char(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

vorlo::Result<ParsedProxyURL> ParseProxyURL(std::string_view raw) {
  ParsedProxyURL u;
  auto fail = [&](const std::string& why) {
    return vorlo::Errorf("parse %q: %s", std::string(raw), why);
  };
  if (raw.empty()) return u;
  for (char c : raw) {
    if (uint8_t(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // "localhost:8080" ends up here: "localhost" was taken as the scheme and "8080" does not start
  // with a slash, so the result has no host.
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    return u;  // opaque: no host
  }
  if (u.scheme.empty()) {
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  // Without "//" there is no authority, so whatever was parsed is returned with an empty host.
  if (rest.substr(0, 2) != "//") return u;
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last '@' separates the user part, so a raw '@' in a password stays in it. The first colon
  // then splits that part: "u:p:q" gives user "u" and password "p:q".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.has_user = true;
    auto colon = info.find(':');
    auto user = Unescape(info.substr(0, colon));
    if (!user) return fail(user.error().Message());
    u.username = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1));
      if (!pass) return fail(pass.error().Message());
      u.password = *pass;
    }
  }
  // Host, with an optional numeric port.
  std::string_view port;
  // Colons inside brackets belong to an IPv6 address, so the port is looked for only after the
  // ']'.
  if (!authority.empty() && authority[0] == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port " + vorlo::Quote(after) + " after host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  // An empty port, as in "host:", passes because there is nothing to check.
  for (char c : port) {
    if (!IsDigit(c)) return fail("invalid port " + vorlo::Quote(":" + std::string(port)) + " after host");
  }
  // The whole authority is decoded, so host keeps its port and any brackets, as in "[::1]:8080".
  auto host = Unescape(authority, true);
  if (!host) return fail(host.error().Message());
  u.host = *host;
  return u;
}

}  // namespace kiv
