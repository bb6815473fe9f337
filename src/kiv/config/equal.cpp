/*
 * Compares two proxy records held through the abstract interface by finding their concrete kind at
 * run time and then comparing members. The dispatcher at the end selects one overload per kind.
 */
#include <tuple>

#include "kiv/config/config.h"

namespace kiv::config {

namespace {

bool Equal(const TCPProxyConfig& a, const TCPProxyConfig& b) {
  // The cast selects the base's defaulted operator==, which sees base members only; members of the
  // derived record must be added here by hand.
  return static_cast<const ProxyBaseConfig&>(a) == static_cast<const ProxyBaseConfig&>(b) &&
         a.RemotePort == b.RemotePort;
}

bool Equal(const HTTPProxyConfig& a, const HTTPProxyConfig& b) {
  return static_cast<const ProxyBaseConfig&>(a) == static_cast<const ProxyBaseConfig&>(b) &&
         static_cast<const DomainConfig&>(a) == static_cast<const DomainConfig&>(b) &&
         std::tie(a.Locations, a.HTTPUser, a.HTTPPassword, a.HostHeaderRewrite, a.RequestHeaders,
                  a.RouteByHTTPUser) == std::tie(b.Locations, b.HTTPUser, b.HTTPPassword,
                                                 b.HostHeaderRewrite, b.RequestHeaders,
                                                 b.RouteByHTTPUser);
}

}  // namespace

bool ProxyConfigEqual(const ProxyConfigurer& a, const ProxyConfigurer& b) {
  if (auto* x = dynamic_cast<const TCPProxyConfig*>(&a)) {
    // A null y means the kinds differ: TCP against HTTP is unequal without any member being
    // compared.
    auto* y = dynamic_cast<const TCPProxyConfig*>(&b);
    return y && Equal(*x, *y);
  }
  if (auto* x = dynamic_cast<const HTTPProxyConfig*>(&a)) {
    auto* y = dynamic_cast<const HTTPProxyConfig*>(&b);
    return y && Equal(*x, *y);
  }
  // A kind without a branch above compares unequal even to itself, so a new kind needs its own.
  return false;
}

}  // namespace kiv::config
