/*
 * Runs the client engine on the thread that calls Run: a main coroutine logs in, installs the
 * first session and waits for the end, while a second task replaces each session that ends. The
 * current session sits behind ctlMu, and the exit flag tells both coroutines and outside callers
 * that no new session may be installed. A graceful close sets that flag, closes the session and
 * cancels the root context, which sets done_ and wakes the main coroutine. Run then joins the
 * remaining tasks of the service, the relays and the sessions before it returns.
 */
#include "kiv/client/service.h"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "kiv/client/admin.h"
#include "kiv/client/control.h"
#include "kiv/msg/msg.h"
#include "kiv/net/addr.h"

namespace kiv::client {

using vorlo::Error;
using vorlo::Result;

// Works in whole thousandths. For 1 s with 0.9 and 1.1, n lies in 900..1099, giving 900 to 1099
// ms; the -1 is there because the distribution includes both ends. When low is not below high the
// result is fixed at low. Multiplying before dividing keeps the precision, so the product must fit
// the duration's integer type.
Duration RandomSleepDuration(Duration d, double low, double high, std::minstd_rand& rng) {
  auto lo = static_cast<int64_t>(low * 1000);
  auto hi = static_cast<int64_t>(high * 1000);
  int64_t n = lo;
  if (lo < hi) n += std::uniform_int_distribution<int64_t>(0, hi - lo - 1)(rng);
  return Duration(d.count() * n / 1000);
}

Result<std::shared_ptr<Service>> NewService(config::ClientCommonConfig cfg,
                                            std::vector<config::ProxyConfigurerPtr> pxyCfgs,
                                            std::vector<config::VisitorConfigurerPtr>,
                                            std::string cfgFile, Timing timing) {
  return std::make_shared<Service>(std::move(cfg), std::move(pxyCfgs), std::move(cfgFile), timing);
}

Service::Service(config::ClientCommonConfig c, std::vector<config::ProxyConfigurerPtr> p,
                 std::string file, Timing timing)
    : cfg(std::move(c)),
      pxyCfgs(std::move(p)),
      cfgFile(std::move(file)),
      ctx(vorlo::Context::Background()),
      timing_(timing),
      xl(std::make_shared<log::Logger>()),
      rng_(std::random_device{}()) {
  // Reads the member, since the parameter c has already been moved from.
  authSetter = auth::NewAuthSetter(cfg.Auth);
  done_ = std::make_unique<io::Signal>(io_.get_executor());
  // The logger is replaced when Run starts; the report looks it up when a task fails.
  auto report = [this](std::string_view task, std::string_view what) {
    xl->Error("task [%s] ended by an exception: %s", task, what);
  };
  tasks_ = std::make_unique<io::TaskGroup>(io_.get_executor(), report);
  relays_ = std::make_shared<io::TaskGroup>(io_.get_executor(), report);
}

Service::~Service() {
  std::unique_ptr<AdminServer> admin;
  {
    std::lock_guard lock(adminMu_);
    // Moved out so that the server is destroyed with adminMu_ free; a thread waiting in AdminPort
    // could otherwise block its shutdown.
    admin = std::move(admin_);
  }
  admin.reset();  // stops its thread
}

std::shared_ptr<Control> Service::GetController() const {
  std::shared_lock lock(ctlMu);
  return ctl;
}

uint16_t Service::AdminPort() const {
  std::lock_guard lock(adminMu_);
  return admin_ ? admin_->Port() : 0;
}

Error Service::Run(vorlo::Context callerCtx) {
  auto self = shared_from_this();
  running_ = true;
  bool finished = false;
  Error result;
  asio::co_spawn(
      io_, [self, callerCtx]() { return self->runMain(callerCtx); },
      [&](std::exception_ptr e, Error err) {
        finished = true;
        result = e ? Error::New("engine stopped by an internal failure") : err;
      });
  while (!finished) {
    // A context that runs out of work becomes stopped, and run_one then returns at once; without
    // the restart this loop would spin.
    if (io_.stopped()) io_.restart();
    io_.run_one();
  }
  // Everything winds down now: relays still copying are closed; the run returns once the last
  // task has ended. The limit is a safety net against a task that cannot see its end.
  relays_->Stop();
  std::vector<const io::TaskGroup*> groups{tasks_.get(), relays_.get()};
  // Covers the current session too, because each one is passed to retire before it runs. These are
  // raw pointers, so retired_ must stay unchanged until the join is over.
  for (auto& c : retired_) groups.push_back(&c->Tasks());
  if (!io::RunUntilJoined(io_, groups, kShutdownLimit)) {
    std::string names;
    for (auto* g : groups) {
      for (auto& n : g->RunningNames()) names += (names.empty() ? "" : ", ") + n;
    }
    xl->Warn("shutdown: tasks still running after %v: %s", kShutdownLimit, names);
  }
  // What the last closes set in motion and nobody joins (a multiplexed session closed after a
  // refused or unanswered login ends its loops on this context): let it run to its end, so no
  // loop is left suspended. Bounded, in case something keeps posting.
  io_.restart();
  for (int i = 0; i < 1000 && io_.poll() > 0; ++i) {
  }
  retired_.clear();
  running_ = false;
  return result;
}

asio::awaitable<Error> Service::runMain(vorlo::Context callerCtx) {
  auto self = shared_from_this();
  auto ex = io_.get_executor();
  // A child of the caller's context, so the service ends when the caller cancels or when
  // GracefulClose cancels this root.
  auto root = callerCtx.WithCancel();
  xl = std::make_shared<log::Logger>();
  ctx = proxy::WithRelayGroup(log::NewContext(root, xl), relays_);
  {
    std::lock_guard lock(cancelMu);
    cancel = root;
  }
  // Cancellation can happen on another thread; posting makes Set run on the engine's own.
  auto reg = root.OnCancel([self, ex] { asio::post(ex, [self] { self->done_->Set(); }); });

  // Only this first login is final on failure. Later ones are retried by keepControllerWorking.
  auto first = co_await login();
  if (!first) {
    xl->Warn("login to server failed: %v", first.error());
    root.Cancel();
    co_return first.error();
  }
  auto [conn, cm] = *first;
  auto c = newControl(conn, cm);
  retire(c);
  c->Run();
  {
    std::unique_lock lock(ctlMu);
    ctl = c;
  }
  // Spawned after ctl is set: the task starts from GetController and ends at once if that is null.
  tasks_->Spawn("reconnect", [self]() { return self->keepControllerWorking(); });

  if (cfg.WebServer.Port != 0) {
    std::string address = JoinHostPort(cfg.WebServer.Addr, std::to_string(cfg.WebServer.Port));
    if (Error err = runAdminServer(address)) {
      log::Warnf("run admin server error: %v", err);
    } else {
      log::Infof("admin server listen on %s:%d", cfg.WebServer.Addr, cfg.WebServer.Port);
    }
  }

  co_await done_->Wait();
  // The caller's context ended (or a close raced with the login): close what is still open.
  exit.store(1);
  std::shared_ptr<Control> last;
  {
    std::unique_lock lock(ctlMu);
    last = std::move(ctl);
    ctl.reset();
  }
  // Null when GracefulClose has already taken the session.
  if (last) co_await last->GracefulClose(Duration::zero());
  co_return Error();
}

void Service::retire(const std::shared_ptr<Control>& c) {
  // Sessions are kept until their tasks have ended; the service joins the rest when it ends.
  std::erase_if(retired_, [](const std::shared_ptr<Control>& old) {
    return old->ClosedDoneCh().IsSet() && old->Tasks().Running() == 0;
  });
  retired_.push_back(c);
}

std::shared_ptr<Control> Service::newControl(ConnPtr conn, ConnectionManagerPtr cm) {
  return NewControl(ctx, runID, std::move(conn), std::move(cm), cfg, pxyCfgs, {}, authSetter,
                    timing_);
}

// Each attempt uses a new connection manager. Every failure path closes it, and on success it
// passes to the caller together with the control stream.
asio::awaitable<Result<std::tuple<ConnPtr, ConnectionManagerPtr>>> Service::login() {
  auto self = shared_from_this();
  auto cm = NewConnectionManager(ctx, cfg, timing_);
  // The service ending wakes a pending dial or login read.
  auto reg = ctx.OnCancel([cm] { (void)cm->Close(); });

  auto opened = co_await cm->OpenConnection();
  if (!opened) {
    (void)cm->Close();
    co_return opened.error();
  }
  auto connected = co_await cm->Connect();
  if (!connected) {
    (void)cm->Close();
    co_return connected.error();
  }
  ConnPtr conn = *connected;

  msg::Login loginMsg;
  loginMsg.Version = kProtocolVersion;
  loginMsg.Os = kClientOs;
  loginMsg.Arch = kClientArch;
  loginMsg.PoolCount = cfg.Transport.PoolCount;
  loginMsg.User = cfg.User;
  loginMsg.Timestamp = static_cast<int64_t>(std::time(nullptr));
  // Not yet assigned by a server at the first login; a reconnect sends the id from the last
  // successful one.
  loginMsg.RunID = runID;
  loginMsg.Metas = cfg.Metadatas;
  if (Error err = authSetter->SetLogin(loginMsg)) {
    (void)cm->Close();
    co_return err;
  }
  msg::Message out = loginMsg;
  Error werr = co_await msg::WriteMsg(*conn, out);
  if (werr) {
    (void)cm->Close();
    co_return werr;
  }

  conn->SetReadDeadline(std::chrono::steady_clock::now() + timing_.loginReadTimeout);
  msg::LoginResp resp;
  Error rerr = co_await msg::ReadMsgInto(*conn, resp);
  // The same connection becomes the session's control stream, so a deadline left in place would
  // later break its reads.
  conn->SetReadDeadline(std::nullopt);
  if (rerr) {
    (void)cm->Close();
    co_return rerr;
  }
  if (!resp.Error.empty()) {
    xl->Error("%s", resp.Error);
    (void)cm->Close();
    co_return Error::New(resp.Error);
  }
  runID = resp.RunID;
  // Reset first, so that repeated logins do not stack one run id after another in the log prefix.
  xl->ResetPrefixes();
  xl->AppendPrefix(runID);
  xl->Info("login to server success, get run id [%s]", runID);
  co_return std::make_tuple(conn, cm);
}

// Returns early once done_ is set without telling the caller, so callers must test exit
// afterwards.
asio::awaitable<void> Service::sleepFor(Duration d) {
  if (d <= Duration::zero()) co_return;
  auto until = std::chrono::steady_clock::now() + d;
  (void)co_await done_->WaitUntil(until);
}

asio::awaitable<Duration> Service::RandomSleep(Duration d, double low, double high) {
  Duration n = RandomSleepDuration(d, low, high, rng_);
  co_await sleepFor(n);
  co_return n;
}

// The outer loop turns once per ended session, the inner one once per login attempt. The pause
// before reconnecting depends on how often sessions ended within the window, while the retry delay
// starts afresh for each outage.
asio::awaitable<void> Service::keepControllerWorking() {
  auto self = shared_from_this();
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<Control> watched = GetController();
  auto windowEnd = Clock::now() + timing_.reconnectWindow;
  Duration delay = timing_.reconnectDelay;
  int count = 1;

  while (watched) {
    co_await watched->ClosedDoneCh().Wait();
    if (exit.load()) co_return;

    // With the defaults, the first three losses in a window wait at most half a second, the fourth
    // about 1 s, the fifth about 2 s, and so on, doubling.
    if (count > 3) {
      (void)co_await RandomSleep(delay, 0.9, 1.1);
      xl->Info("wait %v to reconnect", delay);
      delay *= 2;
    } else {
      (void)co_await RandomSleep(timing_.reconnectDelay, 0, 0.5);
    }
    // Tested after the pause, so the loss that opens a new window has still waited by the old
    // count and delay.
    if (Clock::now() > windowEnd) {
      windowEnd = Clock::now() + timing_.reconnectWindow;
      delay = timing_.reconnectDelay;
      count = 1;
    } else {
      ++count;
    }

    Duration retry = timing_.retryDelay;
    while (true) {
      if (exit.load()) co_return;
      xl->Info("try to reconnect to server...");
      auto r = co_await login();
      if (!r) {
        xl->Warn("reconnect to server error: %v, wait %v for another retry", r.error(), retry);
        (void)co_await RandomSleep(retry, 0.9, 1.1);
        // With the defaults the waits are about 1, 2, 4, 8, 16 and then 20 s, each varied by up to
        // a tenth.
        retry = std::min(retry * 2, timing_.maxRetryDelay);
        continue;
      }
      auto [conn, cm] = *r;
      auto c = newControl(conn, cm);
      retire(c);
      c->Run();
      std::shared_ptr<Control> old;
      bool closing = false;
      {
        std::unique_lock lock(ctlMu);
        // GracefulClose sets exit before it takes ctlMu. So either the flag is seen here and c is
        // closed below, or c is installed in time for GracefulClose to take it.
        if (exit.load()) {
          closing = true;
        } else {
          old = ctl;
          ctl = c;
        }
      }
      if (closing) {
        co_await c->GracefulClose(Duration::zero());
        co_return;
      }
      if (old) co_await old->GracefulClose(Duration::zero());
      watched = c;
      break;
    }
  }
}

// Without a running engine there is nothing to carry a task, so the root is cancelled directly.
// Otherwise the work is handed to a task and the call returns.
void Service::GracefulClose(Duration grace) {
  exit.store(1);
  std::shared_ptr<Control> c;
  {
    std::unique_lock lock(ctlMu);
    c = std::move(ctl);
    ctl.reset();
  }
  if (!running_.load()) {
    std::lock_guard lock(cancelMu);
    if (cancel) cancel->Cancel();
    return;
  }
  auto self = shared_from_this();
  tasks_->Spawn("graceful close", [self, c, grace]() { return self->gracefulClose(c, grace); });
}

asio::awaitable<void> Service::gracefulClose(std::shared_ptr<Control> c, Duration grace) {
  auto self = shared_from_this();
  // Null while the first login is pending; the cancel below then wakes that login. With a session,
  // cancelling only afterwards lets the grace period run its course.
  if (c) co_await c->GracefulClose(grace);
  std::optional<vorlo::Context> root;
  {
    std::lock_guard lock(cancelMu);
    // Copied so that the cancel callbacks run without cancelMu held.
    root = cancel;
  }
  if (root) root->Cancel();
}

// The server becomes visible only once it listens, so AdminPort gives 0 until then and a failed
// server is destroyed on return. It gets a weak reference because the service owns it.
Error Service::runAdminServer(const std::string& address) {
  auto server = std::make_unique<AdminServer>(weak_from_this(), cfg, cfgFile);
  if (Error err = server->Listen(address)) return err;
  std::lock_guard lock(adminMu_);
  admin_ = std::move(server);
  return Error();
}

}  // namespace kiv::client
