#include "tunnel.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "vhost.h"

namespace devservice {

namespace json = boost::json;
using asio::ip::tcp;

struct TunnelServer::Impl : std::enable_shared_from_this<TunnelServer::Impl> {
  asio::io_context& io;
  Store& store;
  FaultSet& faults;
  const PublicInfo& info;
  std::optional<tcp::acceptor> tunnel_acceptor;
  std::optional<tcp::acceptor> vhost_acceptor;

  Impl(asio::io_context& i, Store& s, FaultSet& f, const PublicInfo& p)
      : io(i), store(s), faults(f), info(p) {}

  asio::awaitable<void> AcceptTunnel() {
    for (;;) {
      auto [ec, sock] = co_await tunnel_acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (!tunnel_acceptor->is_open()) co_return;
      if (ec) continue;
      LogWarn("tunnel connection refused: tunnel protocol not available in this build",
              {{"remote", sock.remote_endpoint(ec).address().to_string()}});
      sock.close(ec);
    }
  }

  asio::awaitable<void> AcceptVhost() {
    for (;;) {
      auto [ec, sock] = co_await vhost_acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (!vhost_acceptor->is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io, ServeVhost(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> ServeVhost(tcp::socket sock) {
    auto head = co_await ReadRequestHead(sock);
    std::string reply;
    if (!head.ok) {
      reply = PlainResponse(400, "malformed request head\n");
    } else {
      std::string sub = SubdomainOf(head.host, info.public_host);
      const Tunnel* t = sub.empty() ? nullptr : store.FindTunnelBySubdomain(sub);
      if (t == nullptr) {
        reply = PlainResponse(404, "no tunnel for host " + head.host + "\n");
      } else {
        reply = PlainResponse(502, "tunnel " + t->name + " is offline\n");
      }
    }
    LogInfo("vhost request", {{"host", head.host}, {"status", reply.substr(9, 3)}});
    co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

TunnelServer::TunnelServer(asio::io_context& io, Store& store, FaultSet& faults,
                           const PublicInfo& info)
    : impl_(std::make_shared<Impl>(io, store, faults, info)) {}

TunnelServer::~TunnelServer() = default;

bool TunnelServer::Listen(const std::string& tunnel_addr, const std::string& vhost_addr,
                          tcp::endpoint* tunnel_bound, tcp::endpoint* vhost_bound,
                          std::string* error) {
  auto& t = impl_->tunnel_acceptor.emplace(impl_->io);
  auto& v = impl_->vhost_acceptor.emplace(impl_->io);
  if (!ListenOn(t, tunnel_addr, error) || !ListenOn(v, vhost_addr, error)) return false;
  *tunnel_bound = t.local_endpoint();
  *vhost_bound = v.local_endpoint();
  return true;
}

void TunnelServer::Start() {
  asio::co_spawn(impl_->io, impl_->AcceptTunnel(), asio::detached);
  asio::co_spawn(impl_->io, impl_->AcceptVhost(), asio::detached);
}

void TunnelServer::Stop() {
  boost::system::error_code ec;
  if (impl_->tunnel_acceptor) impl_->tunnel_acceptor->close(ec);
  if (impl_->vhost_acceptor) impl_->vhost_acceptor->close(ec);
}

bool TunnelServer::IsOnline(const std::string&) const { return false; }

void TunnelServer::FaultAdded(const Fault& f) { impl_->faults.Add(f); }

json::value TunnelServer::Describe() const { return json::object{{"sessions", json::array{}}}; }

}  // namespace devservice
