// The service's HTTP API: accounts, tunnels, client tokens, the handshake, device login and
// one-time code redemption, plus dev-only endpoints for tests (approvals, codes, faults).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "faults.h"
#include "store.h"

namespace kiv::io {
class TaskGroup;
}

namespace devservice {

namespace asio = boost::asio;

// Where the rest of the service can be reached, filled in once everything listens.
struct PublicInfo {
  std::string api_base;     // http://host:port
  std::string tunnel_addr;  // host:port handed out by the handshake
  int vhost_port = 0;
  std::string public_host;
};

// What the API needs from the tunnel server.
struct TunnelServerHooks {
  std::function<bool(const std::string& tunnel_id)> is_online;
  // A fault added at run time; the tunnel server applies connection faults to live sessions.
  std::function<void(const Fault&)> fault_added;
  // Live sessions and proxies, for GET /dev/tunnel-server.
  std::function<boost::json::value()> describe;
  // A tunnel was deleted: its proxy goes offline. A client token was revoked: the sessions that
  // logged in with it end.
  std::function<void(const std::string& tunnel_id)> tunnel_deleted;
  std::function<void(const std::string& token_id)> token_revoked;
};

class ApiServer {
 public:
  ApiServer(asio::io_context& io, Store& store, FaultSet& faults, const PublicInfo& info,
            TunnelServerHooks hooks);
  ~ApiServer();

  // Binds the listener; returns the bound endpoint or an error text.
  bool Listen(const std::string& addr, asio::ip::tcp::endpoint* bound, std::string* error);
  void Start();
  void Stop();
  // Its accept task and one task per connection; Stop ends them.
  const kiv::io::TaskGroup& Tasks() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens, binds and listens acc on host:port; false with an error text on failure.
bool ListenOn(asio::ip::tcp::acceptor& acc, const std::string& addr, std::string* error);

// The public URL of a tunnel.
std::string PublicURL(const Tunnel& t, const PublicInfo& info);

}  // namespace devservice
