// The tunnel server: TLS listener with a yamux session per client, the login check, the
// encrypted control stream, tcp proxies on public ports and http proxies behind the shared
// vhost listener, work connections and heartbeats.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "api.h"
#include "faults.h"
#include "store.h"

namespace devservice {

class TunnelServer {
 public:
  TunnelServer(asio::io_context& io, Store& store, FaultSet& faults, const PublicInfo& info);
  ~TunnelServer();

  // Binds the tunnel (TLS) and vhost listeners; false with an error text on failure.
  bool Listen(const std::string& tunnel_addr, const std::string& vhost_addr,
              asio::ip::tcp::endpoint* tunnel_bound, asio::ip::tcp::endpoint* vhost_bound,
              std::string* error);
  void Start();
  void Stop();
  // Its accept tasks and the tasks of every session; Stop ends them.
  const kiv::io::TaskGroup& Tasks() const;

  // For the API.
  bool IsOnline(const std::string& tunnel_id) const;
  void FaultAdded(const Fault& f);
  void TunnelDeleted(const std::string& tunnel_id);
  void TokenRevoked(const std::string& token_id);
  boost::json::value Describe() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace devservice
