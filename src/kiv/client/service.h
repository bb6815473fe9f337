// Service: the tunnel engine's top-level object.
//
// NewService takes the engine configuration; Run logs in to the tunnel server, runs a control
// session on the control stream, starts the local admin API when a web server port is set, and
// keeps the tunnel alive: whenever the control session ends it logs in again with back-off and
// installs a new session. Run blocks: it owns the engine's io_context and runs it on the calling
// thread until the service ends. GetController, GracefulClose and Close may be called from any
// thread once Run has started.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.h"
#include "base/error.h"
#include "kiv/auth/auth.h"
#include "kiv/client/connection_manager.h"
#include "kiv/client/timing.h"
#include "kiv/config/config.h"
#include "kiv/io/queue.h"
#include "kiv/io/task.h"
#include "kiv/log/log.h"
#include "kiv/net/conn.h"

namespace kiv::config {
// Visitor records: none in this system; the parameter keeps the engine's signature.
class VisitorConfigurer;
using VisitorConfigurerPtr = std::shared_ptr<VisitorConfigurer>;
}  // namespace kiv::config

namespace kiv::client {

class Control;
class AdminServer;

// What both ends of a tunnel agree on (the dev service uses the same): the protocol version the
// client announces in Login and the server in LoginResp, and the stream window of the
// multiplexed session.
inline constexpr char kProtocolVersion[] = "0.52.3";
inline constexpr uint32_t kTunnelStreamWindow = 6 * 1024 * 1024;

// Client identity sent in Login (with kProtocolVersion).
inline constexpr const char* kClientOs = "windows";
inline constexpr const char* kClientArch = "amd64";
// How long a closing service waits for its tasks before it logs the ones left and returns.
inline constexpr std::chrono::seconds kShutdownLimit{10};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(config::ClientCommonConfig cfg, std::vector<config::ProxyConfigurerPtr> pxyCfgs,
          std::string cfgFile, Timing timing);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the engine until ctx ends or GracefulClose/Close. Returns an error only when the first
  // login fails; success otherwise. Call once.
  vorlo::Error Run(vorlo::Context ctx);

  // The current control session, or nullptr (before the first login and after GracefulClose).
  // While reconnecting this is the ended session (its ClosedDoneCh is set).
  std::shared_ptr<Control> GetController() const;

  // Ends the service: the control session withdraws its proxies, waits `grace` for them to be
  // sent, and closes; then Run returns success. Does not wait for that to happen.
  void GracefulClose(std::chrono::steady_clock::duration grace);
  void Close() { GracefulClose(std::chrono::steady_clock::duration::zero()); }

  const config::ClientCommonConfig& Config() const { return cfg; }
  const std::string& ConfigFilePath() const { return cfgFile; }
  const Timing& GetTiming() const { return timing_; }

  // The admin API's port once it listens (0 otherwise); for callers that configured port 0.
  uint16_t AdminPort() const;

  // Sleeps between ratio low and ratio high of d (milliseconds of d/1000 steps); see
  // RandomSleepDuration. Ends early when the service ends.
  asio::awaitable<Duration> RandomSleep(Duration d, double low, double high);

 private:
  asio::awaitable<vorlo::Error> runMain(vorlo::Context callerCtx);
  // One login: the control stream and its connection manager.
  asio::awaitable<vorlo::Result<std::tuple<ConnPtr, ConnectionManagerPtr>>> login();
  asio::awaitable<void> keepControllerWorking();
  asio::awaitable<void> gracefulClose(std::shared_ptr<Control> ctl, Duration grace);
  asio::awaitable<void> sleepFor(Duration d);
  std::shared_ptr<Control> newControl(ConnPtr conn, ConnectionManagerPtr cm);
  // Keeps c until its tasks have ended (and forgets sessions whose tasks have).
  void retire(const std::shared_ptr<Control>& c);
  vorlo::Error runAdminServer(const std::string& address);

  // Members in the engine's order.
  std::string runID;
  std::shared_ptr<Control> ctl;
  mutable std::shared_mutex ctlMu;
  std::shared_ptr<auth::Setter> authSetter;
  config::ClientCommonConfig cfg;
  std::vector<config::ProxyConfigurerPtr> pxyCfgs;
  std::string cfgFile;
  std::atomic<uint32_t> exit{0};
  vorlo::Context ctx;
  std::optional<vorlo::Context> cancel;  // the cancellable root of ctx; set by Run
  mutable std::mutex cancelMu;           // guards cancel

  Timing timing_;
  log::LoggerPtr xl;
  asio::io_context io_;
  std::atomic<bool> running_{false};
  std::unique_ptr<io::Signal> done_;  // set when the service context ends
  std::minstd_rand rng_;
  std::unique_ptr<AdminServer> admin_;
  mutable std::mutex adminMu_;
  // The service's own tasks (reconnection, closing); the relays of every session, which outlive
  // their session; and the sessions that ended, until their tasks have ended too.
  std::unique_ptr<io::TaskGroup> tasks_;
  std::shared_ptr<io::TaskGroup> relays_;
  std::vector<std::shared_ptr<Control>> retired_;
};

// NewService never fails in this system; the error result keeps the engine's signature.
vorlo::Result<std::shared_ptr<Service>> NewService(
    config::ClientCommonConfig cfg, std::vector<config::ProxyConfigurerPtr> pxyCfgs,
    std::vector<config::VisitorConfigurerPtr> visitorCfgs, std::string cfgFile,
    Timing timing = Timing{});

// n = low*1000 (truncated) plus, when low < high, a uniform integer in [0, high*1000 - low*1000);
// the result is d * n / 1000.
Duration RandomSleepDuration(Duration d, double low, double high, std::minstd_rand& rng);

}  // namespace kiv::client
