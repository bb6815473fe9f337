// Control: one logged-in session with the tunnel server.
//
// It encrypts both directions of the control stream, registers the proxies through its proxy
// manager, answers the server's requests for work connections, sends heartbeats, and tears
// everything down in a fixed order when the stream ends. ClosedDoneCh is set once the session is
// completely torn down. Every operation runs on the engine's executor, except
// ClosedDoneCh().IsSet() and Manager()->GetAllProxyStatus(), which any thread may call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "kiv/auth/auth.h"
#include "kiv/client/connection_manager.h"
#include "kiv/client/proxy/proxy_manager.h"
#include "kiv/client/timing.h"
#include "kiv/config/config.h"
#include "kiv/io/queue.h"
#include "kiv/io/task.h"
#include "kiv/log/log.h"
#include "kiv/msg/msg.h"

namespace kiv::config {
class VisitorConfigurer;
}

namespace kiv::client {

inline constexpr size_t kControlQueueCapacity = 100;

class Control;

// The control session's side of the proxy layer's transporter: Send puts a message into the
// outgoing queue.
class ControlTransporter final : public proxy::MessageTransporter {
 public:
  explicit ControlTransporter(std::shared_ptr<io::Queue<msg::Message>> sendCh)
      : sendCh_(std::move(sendCh)) {}
  asio::awaitable<vorlo::Error> Send(msg::Message m) override;

 private:
  std::shared_ptr<io::Queue<msg::Message>> sendCh_;
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  Control(vorlo::Context ctx, std::string runID, ConnPtr conn, ConnectionManagerPtr cm,
          const config::ClientCommonConfig& cfg, std::vector<config::ProxyConfigurerPtr> pxyCfgs,
          std::shared_ptr<auth::Setter> authSetter, const Timing& timing);

  // Starts the worker and registers the proxies. Returns at once.
  void Run();
  io::Signal& ClosedDoneCh() { return *closedDoneCh; }
  // Withdraws the proxies, waits `grace`, closes the control stream and the connection manager.
  asio::awaitable<vorlo::Error> GracefulClose(Duration grace);
  asio::awaitable<vorlo::Error> Close() { return GracefulClose(Duration::zero()); }
  // Completes once every task of the session has ended (after ClosedDoneCh is set).
  asio::awaitable<void> Join();
  // The session's tasks still running (for shutdown diagnostics).
  const io::TaskGroup& Tasks() const { return *tasks_; }

  const proxy::ManagerPtr& Manager() const { return pm; }
  const std::string& RunID() const { return runID; }

 private:
  asio::awaitable<void> worker();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> msgHandler();
  asio::awaitable<void> handleReqWorkConn();
  void handleNewProxyResp(const msg::NewProxyResp& m);

  vorlo::Context ctx;
  log::LoggerPtr xl;
  std::string runID;
  std::vector<config::ProxyConfigurerPtr> pxyCfgs;
  proxy::ManagerPtr pm;
  ConnPtr conn;
  ConnectionManagerPtr cm;
  std::shared_ptr<io::Queue<msg::Message>> sendCh;
  std::shared_ptr<io::Queue<msg::Message>> readCh;
  std::unique_ptr<io::Signal> closedCh;
  std::unique_ptr<io::Signal> closedDoneCh;
  std::chrono::steady_clock::time_point lastPong;
  const config::ClientCommonConfig& clientCfg;
  std::unique_ptr<io::Shutdown> readerShutdown, writerShutdown, msgHandlerShutdown;
  std::shared_ptr<auth::Setter> authSetter;
  proxy::MessageTransporterPtr msgTransporter;
  Timing timing_;
  asio::any_io_executor ex_;
  std::unique_ptr<io::TaskGroup> tasks_;
};

// The session for a fresh login. ctx must carry the service's logger; conn's executor is the
// engine's.
std::shared_ptr<Control> NewControl(vorlo::Context ctx, std::string runID, ConnPtr conn,
                                    ConnectionManagerPtr cm, const config::ClientCommonConfig& cfg,
                                    std::vector<config::ProxyConfigurerPtr> pxyCfgs,
                                    std::vector<std::shared_ptr<config::VisitorConfigurer>> visitorCfgs,
                                    std::shared_ptr<auth::Setter> authSetter,
                                    const Timing& timing = Timing{});

}  // namespace kiv::client
