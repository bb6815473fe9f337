// The engine's local admin API: an HTTP server on its own thread that reports proxy status,
// stops the engine, and answers configuration requests. Every route but /healthz sits behind
// HTTP Basic authorization. The server runs until it is destroyed (with its Service), also after
// the engine has stopped.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kiv/client/admin_auth.h"
#include "kiv/client/proxy/proxy_manager.h"
#include "kiv/config/config.h"

namespace kiv::client {

class Service;

// One proxy in the status document.
struct ProxyStatusResp {
  static constexpr auto JsonFields();
  std::string Name;        // "name"
  std::string Type;        // "type"
  std::string Status;      // "status"
  std::string Err;         // "err"
  std::string LocalAddr;   // "local_addr"
  std::string Plugin;      // "plugin"
  std::string RemoteAddr;  // "remote_addr"
};

// Proxy type -> its proxies sorted by name.
using StatusResp = std::map<std::string, std::vector<ProxyStatusResp>>;

ProxyStatusResp NewProxyStatusResp(const proxy::WorkingStatus& status,
                                   const std::string& serverAddr);
// The status document of these proxies, as JSON.
std::string StatusJSON(const std::vector<proxy::WorkingStatus>& statuses,
                       const std::string& serverAddr);


class AdminServer {
 public:
  AdminServer(std::weak_ptr<Service> svc, const config::ClientCommonConfig& cfg,
              std::string cfgFile);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds "host:port" and starts serving on a thread of its own.
  vorlo::Error Listen(const std::string& address);
  uint16_t Port() const { return port_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace kiv::client
