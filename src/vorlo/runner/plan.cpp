/*
 * Turns a handshake answer into the engine's configuration. The server address is split into host
 * and numeric port first, then the proxies are turned into TCP or HTTP records in the order of the
 * answer. Server and local addresses both pass through kiv::SplitHostPort and parseDecimal. The
 * first failure is returned in place of a plan, so a caller gets a full plan or none.
 */
#include "vorlo/runner/plan.h"

#include <limits>
#include <memory>

#include "base/format.h"
#include "kiv/net/addr.h"

namespace vorlo::runner {

namespace kc = kiv::config;

Result<int64_t> parseDecimal(std::string_view text) {
  auto fail = [&](const char* why) {
    return Errorf("strconv.Atoi: parsing %q: %s", std::string(text), why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate as a negative number so that the smallest value fits.
  int64_t v = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // the digit 8 gives exactly the smallest int64 and passes; for 9 the bound becomes
    // -922337203685477579, v lies below it, and overflow is set.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    // After an overflow the scan goes on without touching v, so a later non-digit is still
    // reported as invalid syntax rather than as out of range.
    if (!overflow) v = v * 10 - d;
  }
  if (overflow) return fail("value out of range");
  if (!negative) {
    // The smallest value has no positive counterpart in int64, so 9223372036854775808 fails here
    // while the same digits after a minus sign are accepted.
    if (v == std::numeric_limits<int64_t>::min()) return fail("value out of range");
    v = -v;
  }
  return v;
}

Result<LocalAddr> splitHostPort(std::string_view local_addr) {
  auto hp = kiv::SplitHostPort(local_addr);
  if (!hp) return Wrapf("local_addr %q: %w", std::string(local_addr), hp.error());
  auto port = parseDecimal(hp->port);
  if (!port) return Wrapf("local_addr port %q: %w", hp->port, port.error());
  return LocalAddr{hp->host, *port};
}

Result<KIVPlan> buildKIVConfig(const HandshakeResponse& resp) {
  auto hp = kiv::SplitHostPort(resp.ServerAddr);
  if (!hp) return Wrapf("parse server_addr %q: %w", resp.ServerAddr, hp.error());
  auto port = parseDecimal(hp->port);
  if (!port) return Wrapf("parse server port: %w", port.error());

  KIVPlan plan;
  plan.common.ServerAddr = hp->host;
  plan.common.ServerPort = *port;
  plan.common.Metadatas = {{"client_token", resp.ClientToken}};
  plan.common.Complete();

  for (const ProxyCfg& p : resp.Proxies) {
    if (p.Type == kc::ProxyTypeTCP) {
      auto local = splitHostPort(p.LocalAddr);
      if (!local) return local.error();
      auto c = std::make_shared<kc::TCPProxyConfig>();
      c->Name = p.Name;
      c->Type = std::string(kc::ProxyTypeTCP);
      c->RemotePort = p.RemotePort;
      c->LocalIP = local->host;
      c->LocalPort = local->port;
      c->Metadatas = p.Metas;
      plan.proxies.push_back(std::move(c));
    } else if (p.Type == kc::ProxyTypeHTTP) {
      auto local = splitHostPort(p.LocalAddr);
      if (!local) return local.error();
      auto c = std::make_shared<kc::HTTPProxyConfig>();
      c->Name = p.Name;
      c->Type = std::string(kc::ProxyTypeHTTP);
      c->SubDomain = p.Subdomain;
      c->LocalIP = local->host;
      c->LocalPort = local->port;
      c->Metadatas = p.Metas;
      plan.proxies.push_back(std::move(c));
    } else {
      return Errorf("unsupported proxy type %q", p.Type);
    }
  }
  return plan;
}

}  // namespace vorlo::runner
