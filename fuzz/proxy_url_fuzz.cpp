// The proxy URL parser. Property: a parsed URL has a lower-case scheme, and a URL rebuilt from
// its parts (scheme, "//", the host with its escapes put back) parses to the same scheme and host.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/net/proxy_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto u = kiv::ParseProxyURL(raw);
  if (!u) return 0;
  for (char c : u->scheme) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (u->scheme.empty() || u->host.empty() || u->host.find_first_of("/?#@") != std::string::npos) return 0;
  // The parser decodes escapes in the host (only '%' and bytes outside ASCII may be escaped there);
  // escape those again.
  std::string host;
  for (unsigned char c : u->host) {
    if (c == '%' || c >= 0x80) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      host += esc;
    } else {
      host += static_cast<char>(c);
    }
  }
  auto again = kiv::ParseProxyURL(u->scheme + "://" + host);
  if (!again || again->scheme != u->scheme || again->host != u->host || again->has_user) {
    std::fprintf(stderr, "first: scheme [%s] host [%s]\nagain: %s [%s] [%s]\n", u->scheme.c_str(),
                 u->host.c_str(), again ? "ok" : again.error().Message().c_str(),
                 again ? again->scheme.c_str() : "", again ? again->host.c_str() : "");
    std::abort();
  }
  return 0;
}
