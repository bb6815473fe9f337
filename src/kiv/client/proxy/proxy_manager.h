// The proxy manager of one control session and the wrapper of each proxy.
//
// A Wrapper registers its proxy (NewProxy), keeps its status, learns from NewProxyResp whether
// it runs, registers again on its own timetable, and passes work connections to the proxy object
// while, and only while, it runs. The Manager owns the wrappers of a session.
//
// Everything runs on the engine's executor except GetStatus / GetAllProxyStatus, which the admin
// API calls from its own thread: the status fields and the wrapper map sit behind real locks,
// taken manager before wrapper and never held across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "kiv/io/task.h"
#include "kiv/client/proxy/proxy.h"
#include "kiv/client/timing.h"
#include "kiv/config/config.h"
#include "kiv/log/log.h"

namespace kiv::client::proxy {

inline constexpr const char* ProxyPhaseNew = "new";
inline constexpr const char* ProxyPhaseWaitStart = "wait start";
inline constexpr const char* ProxyPhaseStartErr = "start error";
inline constexpr const char* ProxyPhaseRunning = "running";
inline constexpr const char* ProxyPhaseClosed = "closed";

struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  config::ProxyConfigurerPtr Cfg;
  std::string RemoteAddr;
};

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
// monostate stands for a payload of no known kind.
using EventPayload = std::variant<std::monostate, StartProxyPayload, CloseProxyPayload>;
using EventHandler = std::function<asio::awaitable<Error>(EventPayload)>;

// The relays of work connections outlive the session that accepted them; the service that owns
// them puts their group into the context (WithRelayGroup) so it can end and join them when it
// ends. Without one, a wrapper keeps its relays in a group of its own.
vorlo::Context WithRelayGroup(const vorlo::Context& parent, std::shared_ptr<io::TaskGroup> relays);
std::shared_ptr<io::TaskGroup> RelayGroup(const vorlo::Context& ctx);

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  Wrapper(const vorlo::Context& ctx, config::ProxyConfigurerPtr cfg,
          const config::ClientCommonConfig& clientCfg, EventHandler handler,
          MessageTransporterPtr transporter, const Timing& timing);

  // Starts the check task on ex.
  void Start(const asio::any_io_executor& ex);
  // Ends the check task (and waits for its end), closes the proxy object, sets "closed" and
  // sends CloseProxy.
  asio::awaitable<void> Stop();
  Error SetRunningStatus(const std::string& remoteAddr, const std::string& respErr);
  // Takes ownership of workConn: relayed in a task of its own when running, closed otherwise.
  void InWorkConn(ConnPtr workConn, const msg::StartWorkConn& m);
  WorkingStatus GetStatus() const;

  const std::string& Name() const { return status_.Name; }
  const config::ProxyConfigurerPtr& Cfg() const { return status_.Cfg; }

 private:
  asio::awaitable<void> checkWorker();

  WorkingStatus status_;
  ProxyPtr pxy;
  EventHandler handler;
  MessageTransporterPtr msgTransporter;
  std::chrono::steady_clock::time_point lastSendStartMsg{};
  std::chrono::steady_clock::time_point lastStartErr{};
  bool closed_ = false;  // the stop signal of the check task
  std::unique_ptr<asio::steady_timer> checkTimer_;
  mutable std::shared_mutex mu;
  log::LoggerPtr xl;
  vorlo::Context ctx;
  Timing timing_;
  std::unique_ptr<io::TaskGroup> checks_;    // the check task
  std::shared_ptr<io::TaskGroup> relays_;    // the service's, or this wrapper's own
};
using WrapperPtr = std::shared_ptr<Wrapper>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(const vorlo::Context& ctx, const config::ClientCommonConfig& clientCfg,
          MessageTransporterPtr transporter, const Timing& timing = Timing{});

  // Makes the wrappers match the list (by name; a changed record replaces its wrapper).
  asio::awaitable<void> Reload(const std::vector<config::ProxyConfigurerPtr>& pxyCfgs);
  Error StartProxy(const std::string& name, const std::string& remoteAddr,
                   const std::string& respErr);
  // Takes ownership of workConn; closes it when no proxy of that name is running.
  void HandleWorkConn(const std::string& name, ConnPtr workConn, const msg::StartWorkConn& m);
  asio::awaitable<Error> HandleEvent(EventPayload payload);
  // Thread-safe.
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  // Stops every wrapper and empties the map; a second call does nothing.
  asio::awaitable<void> Close();

 private:
  std::map<std::string, WrapperPtr> proxies;
  MessageTransporterPtr msgTransporter;
  mutable std::shared_mutex mu;
  const config::ClientCommonConfig& clientCfg;
  vorlo::Context ctx;
  Timing timing_;
};
using ManagerPtr = std::shared_ptr<Manager>;

ManagerPtr NewManager(const vorlo::Context& ctx, const config::ClientCommonConfig& clientCfg,
                      MessageTransporterPtr transporter, const Timing& timing = Timing{});

}  // namespace kiv::client::proxy
