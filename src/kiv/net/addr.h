// Host:port helpers with the usual rules: IPv6 hosts in square brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port" -> parts. Fails on a missing port or unbalanced brackets.
vorlo::Result<HostPort> SplitHostPort(std::string_view hostport);

// SplitHostPort with the port read as a number: one to five decimal digits, 0 to 65535.
struct HostPortNumber {
  std::string host;
  uint16_t port = 0;
};
vorlo::Result<HostPortNumber> SplitHostPortNumber(std::string_view hostport);

// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
inline std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

// A TCP port on `host` (an IP literal; "" means every IPv4 address) that was free a moment ago:
// bound, read and released. Another program may take it before the caller binds it.
vorlo::Result<uint16_t> FreeTcpPort(std::string_view host = "127.0.0.1");

// True when host is an IPv4 or IPv6 literal (no brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace kiv
