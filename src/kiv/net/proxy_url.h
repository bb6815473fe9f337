// The parts of a proxy URL the dialer needs, parsed with the usual URL rules: a scheme is a
// letter followed by letters, digits, '+', '-' or '.', ended by ':'; "//" starts the authority
// (user information, host and port); without a scheme, a first path segment with a colon is an
// error; with a scheme but no "//", the rest is opaque and there is no host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

struct ParsedProxyURL {
  std::string scheme;  // lower case
  std::string host;    // host with port, as written ("" when none)
  bool has_user = false;
  std::string username;
  std::string password;
};

vorlo::Result<ParsedProxyURL> ParseProxyURL(std::string_view raw);

}  // namespace kiv
