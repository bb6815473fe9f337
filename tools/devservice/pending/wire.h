// What the tunnel server takes from the engine library: message records and their codec, the
// control-stream encryption, the multiplexer's server role, TCP connections and the relay.
// This header keeps those uses in one place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kiv/net/conn.h"

namespace devservice::wire {

namespace asio = boost::asio;
using kiv::ConnPtr;
using vorlo::Result;

// The messages the tunnel server reads and writes, with the members it uses.
struct Login {
  std::string version, hostname, os, arch, user, privilege_key;
  int64_t timestamp = 0;
  std::string run_id;
  std::map<std::string, std::string> metas;
  int64_t pool_count = 0;
};
struct LoginResp {
  std::string version, run_id, error;
};
struct NewProxy {
  std::string proxy_name, proxy_type;
  std::map<std::string, std::string> metas;
  int64_t remote_port = 0;
  std::string subdomain;
};
struct NewProxyResp {
  std::string proxy_name, remote_addr, error;
};
struct CloseProxy {
  std::string proxy_name;
};
struct NewWorkConn {
  std::string run_id, privilege_key;
  int64_t timestamp = 0;
};
struct StartWorkConn {
  std::string proxy_name, src_addr, dst_addr;
  uint16_t src_port = 0, dst_port = 0;
  std::string error;
};
struct Pong {
  std::string error;
};

// One message read from a stream: its type byte and, for the kinds the server acts on, the
// decoded record.
struct Incoming {
  char type = 0;  // 'o' Login, 'p' NewProxy, 'c' CloseProxy, 'w' NewWorkConn, 'h' Ping, ...
  Login login;
  NewProxy new_proxy;
  CloseProxy close_proxy;
  NewWorkConn new_work_conn;
};

asio::awaitable<Result<Incoming>> ReadMessage(kiv::Conn& c);
asio::awaitable<Result<void>> WriteMessage(kiv::Conn& c, const LoginResp& m);
asio::awaitable<Result<void>> WriteMessage(kiv::Conn& c, const NewProxyResp& m);
asio::awaitable<Result<void>> WriteMessage(kiv::Conn& c, const StartWorkConn& m);
asio::awaitable<Result<void>> WriteMessage(kiv::Conn& c, const Pong& m);
// ReqWorkConn has no members.
asio::awaitable<Result<void>> WriteReqWorkConn(kiv::Conn& c);

// The control stream after login: reads decrypt, writes encrypt, keyed by `token`.
Result<ConnPtr> Encrypted(ConnPtr control, const std::string& token);

// The multiplexer's server role over one connection.
class MuxServer {
 public:
  virtual ~MuxServer() = default;
  // The next stream the client opened; an error once the session has ended.
  virtual asio::awaitable<Result<ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
};
Result<std::shared_ptr<MuxServer>> NewMuxServer(ConnPtr conn);

ConnPtr WrapTcp(asio::ip::tcp::socket sock);

// Copies both ways until either side ends; closes both. Returns the byte counts.
asio::awaitable<std::pair<int64_t, int64_t>> Relay(ConnPtr a, ConnPtr b);

}  // namespace devservice::wire
