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

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Releases what Run acquired.
  virtual void Close() = 0;
  // Serves one work connection; completes when that connection is done.
  virtual asio::awaitable<void> InWorkConn(ConnPtr workConn, msg::StartWorkConn m) = 0;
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

  // Connects to the local service and relays until both directions end. Closes workConn in
  // every outcome.
  asio::awaitable<void> HandleTCPWorkConnection(ConnPtr workConn, const msg::StartWorkConn& m);
};

class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(std::shared_ptr<BaseProxy> base) : base_(std::move(base)) {}
  void Close() override {}
  asio::awaitable<void> InWorkConn(ConnPtr workConn, msg::StartWorkConn m) override;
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
