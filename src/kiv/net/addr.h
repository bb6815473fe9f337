// Host:port helpers with the usual rules: IPv6 hosts in square brackets.
#pragma once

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

// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when host is an IPv4 or IPv6 literal (no brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace kiv
