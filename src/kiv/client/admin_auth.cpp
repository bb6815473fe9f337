/*
 * Checks HTTP Basic credentials against a configured pair and brings request paths to a rooted,
 * clean form; a check passes without reading the header when both configured strings are empty.
 */
#include "kiv/client/admin_auth.h"

#include <string>
#include <string_view>

#include "base/filepath.h"
#include "base/strings.h"

namespace kiv::client {

namespace {

// user and password of an HTTP Basic authorization header.
bool ParseBasicAuth(std::string_view h, std::string& user, std::string& pass) {
  constexpr std::string_view prefix = "Basic ";
  if (h.size() < prefix.size() || !vorlo::EqualFoldASCII(h.substr(0, prefix.size()), prefix)) {
    return false;
  }
  auto decoded = vorlo::Base64Decode(h.substr(prefix.size()));
  if (!decoded) return false;
  // The first colon splits, so a password may contain colons: "bob:a:b" gives "bob" and "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  pass = decoded->substr(colon + 1);
  return true;
}

}  // namespace

bool HTTPAuthMiddleware::Check(const std::string& authorization) const {
  if (user.empty() && passwd.empty()) return true;
  std::string u, p;
  if (!ParseBasicAuth(authorization, u, p)) return false;
  // Both comparisons run before their results are combined, so a wrong user name does not skip the
  // password comparison.
  bool userOK = vorlo::ConstantTimeEqual(u, user);
  bool passOK = vorlo::ConstantTimeEqual(p, passwd);
  return userOK && passOK;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = vorlo::filepath::Clean(rooted);
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace kiv::client
