// Proxy objects: they serve the work connections of one configured proxy by connecting to the
// local service and relaying both ways. "tcp" and "http" proxies share one implementation; an
// http proxy differs only in what it registers with the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "kiv/config/config.h"
#include "kiv/log/log.h"
#include "kiv/msg/messages.h"
#include "kiv/net/conn.h"

namespace kiv::client::proxy {

using vorlo::Error;

// How the proxy layer hands messages for the tunnel server to the control session.
class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;
  // Queues m for the control stream, waiting while the queue is full; fails (dropping m) once
  // the queue has been closed. Runs on the engine's executor.
  virtual asio::awaitable<Error> Send(msg::Message m) = 0;
};
using MessageTransporterPtr = std::shared_ptr<MessageTransporter>;

// The two ends of one relay, for its owner to end it early (a shutdown). Abort closes the work
// connection and resets the local one, at once or as soon as it is dialled. Closing the work
// connection alone would leave the direction that is blocked writing into a local service that
// does not read waiting for ever; and an orderly close would never reach such a service either,
// as it queues behind the data the service does not read.
struct RelayEnds {
  explicit RelayEnds(ConnPtr workConn) : work(std::move(workConn)) {}
  // Takes the dialled local connection (reset at once when the relay was aborted meanwhile).
  void SetLocal(ConnPtr conn);
  void Abort();

  ConnPtr work;
  ConnPtr local;
  bool aborted = false;
};
using RelayEndsPtr = std::shared_ptr<RelayEnds>;

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Releases what Run acquired.
  virtual void Close() = 0;
  // Serves one work connection (ends->work); completes when that connection is done.
  virtual asio::awaitable<void> InWorkConn(RelayEndsPtr ends, msg::StartWorkConn m) = 0;
  // Prepares the proxy once the server has accepted it.
  virtual Error Run() = 0;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// State shared by the proxy kinds.
struct BaseProxy {
  config::ProxyConfigurerPtr cfg;  // the whole record; baseCfg below is its base part
  const config::ProxyBaseConfig* baseCfg = nullptr;
  const config::ClientCommonConfig* clientCfg = nullptr;
  MessageTransporterPtr msgTransporter;
  log::LoggerPtr xl;
  vorlo::Context ctx;
  // Bound for connecting to the local service.
  std::chrono::steady_clock::duration localConnectTimeout = std::chrono::seconds(10);

  // Connects to the local service and relays until both directions end. Closes the work
  // connection in every outcome; the local connection goes into ends.
  asio::awaitable<void> HandleTCPWorkConnection(RelayEndsPtr ends, const msg::StartWorkConn& m);
};

class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(std::shared_ptr<BaseProxy> base) : base_(std::move(base)) {}
  void Close() override {}
  asio::awaitable<void> InWorkConn(RelayEndsPtr ends, msg::StartWorkConn m) override;
  Error Run() override { return Error(); }

 private:
  std::shared_ptr<BaseProxy> base_;
};

// The proxy kind registry: proxy type -> constructor. "tcp" and "http" are registered at start.
using ProxyFactory = std::function<ProxyPtr(std::shared_ptr<BaseProxy>)>;
void RegisterProxyFactory(const std::string& kind, ProxyFactory f);

// Builds the proxy object for cfg; nullptr when no constructor is registered for its type.
// ctx carries the proxy's logger.
ProxyPtr NewProxy(const vorlo::Context& ctx, config::ProxyConfigurerPtr cfg,
                  const config::ClientCommonConfig& clientCfg, MessageTransporterPtr transporter,
                  std::chrono::steady_clock::duration localConnectTimeout = std::chrono::seconds(10));

// "ip:port", an IPv6 literal in brackets.
std::string LocalAddress(const config::ProxyBaseConfig& c);

}  // namespace kiv::client::proxy
