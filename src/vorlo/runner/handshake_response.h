// The service's answer to the handshake: where the tunnel server is and which proxies to run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace vorlo::runner {

// One proxy to run. countRunningProxies matches Name against the status records, so two entries
// with the same Name both count for one running record.
struct ProxyCfg {
  std::string DisplayName;
  std::string PublicURL;
  std::string Type;
  std::string Name;
  std::string Subdomain;
  int64_t RemotePort = 0;
  std::string LocalAddr;
  std::map<std::string, std::string> Metas;

  // The key strings are the wire format: renaming a member must leave them alone.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("display_name", &ProxyCfg::DisplayName),
                           json::Field("public_url", &ProxyCfg::PublicURL),
                           json::Field("type", &ProxyCfg::Type), json::Field("name", &ProxyCfg::Name),
                           json::Field("subdomain", &ProxyCfg::Subdomain),
                           json::Field("remote_port", &ProxyCfg::RemotePort),
                           json::Field("local_addr", &ProxyCfg::LocalAddr),
                           json::Field("metas", &ProxyCfg::Metas));
  }
};

// Handshake returns this from a 200 reply, and the observer compares the size of Proxies with the
// number running. With an empty list it never reports ready, because pollOnce also requires a
// count above zero.
struct HandshakeResponse {
  std::string ServerAddr;
  std::string ClientToken;
  std::vector<ProxyCfg> Proxies;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("server_addr", &HandshakeResponse::ServerAddr),
                           json::Field("client_token", &HandshakeResponse::ClientToken),
                           json::Field("proxies", &HandshakeResponse::Proxies));
  }
};

}  // namespace vorlo::runner
