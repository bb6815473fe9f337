// The admin API's request checks: HTTP Basic credentials and the clean form of a request path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kiv::client {

// The credential check in front of the authenticated routes.
struct HTTPAuthMiddleware {
  std::string user;
  std::string passwd;
  std::chrono::milliseconds authFailDelay{200};
  // True when the request may pass (nothing configured, or both match).
  bool Check(const std::string& authorizationHeader) const;
};

// The path in clean form (dot segments and doubled slashes removed; a trailing slash kept).
std::string CleanPath(std::string_view p);

}  // namespace kiv::client
