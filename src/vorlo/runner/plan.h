// The tunnel plan: the handshake answer turned into the engine's configuration records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/config/config.h"
#include "vorlo/runner/handshake_response.h"

namespace vorlo::runner {

struct KIVPlan {
  kiv::config::ClientCommonConfig common;  // completed with defaults
  std::vector<kiv::config::ProxyConfigurerPtr> proxies;  // in the answer's order, not completed
};

// Builds the engine configuration of a handshake answer. Only "tcp" and "http" proxies can run;
// any other type fails the whole plan.
Result<KIVPlan> buildKIVConfig(const HandshakeResponse& resp);

struct LocalAddr {
  std::string host;  // may be empty
  int64_t port = 0;
};

// A proxy's local address: host and decimal port joined by ":" (an IPv6 host in brackets).
Result<LocalAddr> splitHostPort(std::string_view local_addr);

// Decimal integer with an optional sign; errors read like
// `strconv.Atoi: parsing "x": invalid syntax`.
Result<int64_t> parseDecimal(std::string_view text);

}  // namespace vorlo::runner
