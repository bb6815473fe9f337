/*
 * Keeps a set of proxies in step with a configured list and drives each one through registration
 * with the server. Every wrapper runs a check loop that hands NewProxy and CloseProxy payloads to
 * the manager, which sends them through the transporter. Answers and work connections come back by
 * proxy name: the manager looks up the wrapper under its lock, releases the lock, then calls it.
 * The phase in the wrapper's status ties these paths together, since the loop, the answer handler
 * and the work connection path each act on it. A wrapper must be started before it can register,
 * and stopped to end its loop.
 */
#include "kiv/client/proxy/proxy_manager.h"

#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::client::proxy {

namespace {

// Space-separated for log lines: {"a", "b"} gives "[a b]", and an empty list gives "[]".
std::string BracketList(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ' ';
    s += names[i];
  }
  return s + "]";
}

// The address of this variable is the context key; its value is not read.
const int kRelayGroupKey = 0;

}  // namespace

vorlo::Context WithRelayGroup(const vorlo::Context& parent, std::shared_ptr<io::TaskGroup> relays) {
  return parent.WithValue(&kRelayGroupKey, std::move(relays));
}

// The cast is unchecked and relies on WithRelayGroup being what stores under this key. Start falls
// back to a group of its own when the result is null.
std::shared_ptr<io::TaskGroup> RelayGroup(const vorlo::Context& ctx) {
  return std::static_pointer_cast<io::TaskGroup>(ctx.Value(&kRelayGroupKey));
}

// ---------------------------------------------------------------------------------------------
// Wrapper

Wrapper::Wrapper(const vorlo::Context& parent, config::ProxyConfigurerPtr cfg,
                 const config::ClientCommonConfig& clientCfg, EventHandler h,
                 MessageTransporterPtr transporter, const Timing& timing)
    : handler(std::move(h)), msgTransporter(std::move(transporter)), timing_(timing) {
  const auto& base = cfg->GetBaseConfig();
  xl = log::FromContextSafe(parent)->Spawn();
  xl->AppendPrefix(base.Name);
  // ctx derives from parent, so Start can still find a relay group stored there, and the proxy
  // object built below gets the logger that already has the name prefix.
  ctx = log::NewContext(parent, xl);
  status_.Name = base.Name;
  status_.Type = base.Type;
  status_.Phase = ProxyPhaseNew;
  status_.Cfg = cfg;
  pxy = NewProxy(ctx, cfg, clientCfg, msgTransporter, timing_.localConnectTimeout);
}

// Separate from the constructor because shared_from_this needs an owning shared_ptr. The timer
// must exist before the check task is spawned, as the loop uses it unconditionally. The running
// loop holds the wrapper alive, so dropping the last outside reference does not end it; Stop does.
void Wrapper::Start(const asio::any_io_executor& ex) {
  checkTimer_ = std::make_unique<asio::steady_timer>(ex);
  auto report = [l = xl](std::string_view task, std::string_view what) {
    l->Error("task [%s] ended by an exception: %s", task, what);
  };
  checks_ = std::make_unique<io::TaskGroup>(ex, report);
  relays_ = RelayGroup(ctx);
  if (!relays_) relays_ = std::make_shared<io::TaskGroup>(ex, report);
  checks_->Spawn("proxy check", [self = shared_from_this()]() { return self->checkWorker(); });
}

// Each pass decides under the lock whether to register, sends outside it, then sleeps one
// interval. With the default timing an unanswered NewProxy is repeated at the first check more
// than 20 s after the last one, so with checks every 3 s at about 21 s.
asio::awaitable<void> Wrapper::checkWorker() {
  auto self = shared_from_this();
  while (true) {
    auto now = std::chrono::steady_clock::now();
    std::optional<msg::NewProxy> toSend;
    {
      std::unique_lock lock(mu);
      if (closed_) co_return;
      const auto& ph = status_.Phase;
      if (ph == ProxyPhaseNew ||
          (ph == ProxyPhaseWaitStart && now > lastSendStartMsg + timing_.waitResponseTimeout) ||
          (ph == ProxyPhaseStartErr && now > lastStartErr + timing_.startErrorRetryDelay)) {
        xl->Trace("change status from [%s] to [%s]", ph, ProxyPhaseWaitStart);
        status_.Phase = ProxyPhaseWaitStart;
        msg::NewProxy m;
        status_.Cfg->MarshalToMsg(m);
        // Stamped before the send, whose result is ignored: a failed send is simply repeated once
        // the response timeout has passed.
        lastSendStartMsg = now;
        toSend = std::move(m);
      }
    }
    if (toSend) {
      EventPayload p = StartProxyPayload{std::move(*toSend)};
      (void)co_await handler(std::move(p));
    }
    // Stop may have run while the handler was suspended. Its cancel then found no pending wait, so
    // without this test the loop would sleep a full interval and Stop would wait for it.
    if (closed_) co_return;
    checkTimer_->expires_after(timing_.statusCheckInterval);
    auto [ec] = co_await checkTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (closed_) co_return;
  }
}

asio::awaitable<void> Wrapper::Stop() {
  auto self = shared_from_this();
  {
    std::unique_lock lock(mu);
    closed_ = true;
    if (checkTimer_) checkTimer_->cancel();
    if (pxy) pxy->Close();
    status_.Phase = ProxyPhaseClosed;
  }
  // Joined with the lock released, because the loop needs mu to see closed_. Joining before
  // CloseProxy is sent means this wrapper cannot send another NewProxy after it.
  if (checks_) co_await checks_->Join();
  msg::CloseProxy m;
  m.ProxyName = status_.Name;
  EventPayload p = CloseProxyPayload{std::move(m)};
  (void)co_await handler(std::move(p));
}

Error Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& respErr) {
  std::unique_lock lock(mu);
  // Answers count only while one is awaited. A late or repeated answer leaves a running or closed
  // proxy as it is.
  if (status_.Phase != ProxyPhaseWaitStart) {
    return Error::New("status not wait start, ignore start message");
  }
  status_.RemoteAddr = remoteAddr;
  if (!respErr.empty()) {
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = respErr;
    // Starts the retry delay; checkWorker registers again once it has passed. Err stays visible
    // through that new attempt until the proxy runs.
    lastStartErr = std::chrono::steady_clock::now();
    return Error::New(respErr);
  }
  if (pxy) {
    if (Error err = pxy->Run()) {
      // Neither tcp nor http proxies fail here; a kind that does stays out of "running".
      status_.Phase = ProxyPhaseStartErr;
      status_.Err = err.Message();
      lastStartErr = std::chrono::steady_clock::now();
      return err;
    }
  }
  status_.Phase = ProxyPhaseRunning;
  status_.Err.clear();
  return Error();
}

void Wrapper::InWorkConn(ConnPtr workConn, const msg::StartWorkConn& m) {
  ProxyPtr p;
  std::string phase;
  {
    std::shared_lock lock(mu);
    p = pxy;
    phase = status_.Phase;
  }
  if (p && phase == ProxyPhaseRunning) {
    xl->Debug("start a new work connection, localAddr: %s remoteAddr: %s", workConn->LocalAddr(),
              workConn->RemoteAddr());
    if (!relays_) relays_ = RelayGroup(ctx);
    if (!relays_) relays_ = std::make_shared<io::TaskGroup>(workConn->GetExecutor());
    auto ends = std::make_shared<RelayEnds>(workConn);
    // The relay task holds p and the connection itself, so it can go on after this wrapper has
    // been replaced. The second callback aborts the same ends when the group is stopped.
    relays_->Spawn(
        "relay " + status_.Name, [p, ends, m]() { return p->InWorkConn(ends, m); },
        [ends] { ends->Abort(); });
    return;
  }
  workConn->Close();
}

WorkingStatus Wrapper::GetStatus() const {
  std::shared_lock lock(mu);
  return status_;
}

// ---------------------------------------------------------------------------------------------
// Manager

ManagerPtr NewManager(const vorlo::Context& ctx, const config::ClientCommonConfig& clientCfg,
                      MessageTransporterPtr transporter, const Timing& timing) {
  return std::make_shared<Manager>(ctx, clientCfg, std::move(transporter), timing);
}

Manager::Manager(const vorlo::Context& c, const config::ClientCommonConfig& cc,
                 MessageTransporterPtr transporter, const Timing& timing)
    : msgTransporter(std::move(transporter)), clientCfg(cc), ctx(c), timing_(timing) {}

// Compares, then stops, then starts. With a, b and c present and a list of a and a changed b, it
// removes b and c, adds the new b and leaves a untouched. Old wrappers are stopped first so that
// the CloseProxy for b goes out before the NewProxy of its replacement.
asio::awaitable<void> Manager::Reload(const std::vector<config::ProxyConfigurerPtr>& pxyCfgs) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto xl = log::FromContextSafe(ctx);
  std::map<std::string, config::ProxyConfigurerPtr> byName;
  for (auto& c : pxyCfgs) byName.emplace(c->GetBaseConfig().Name, c);  // first one wins

  std::vector<std::string> removedNames;
  std::vector<WrapperPtr> removed;
  std::vector<std::string> addedNames;
  std::vector<WrapperPtr> added;
  {
    std::unique_lock lock(mu);
    for (auto it = proxies.begin(); it != proxies.end();) {
      auto found = byName.find(it->first);
      if (found == byName.end() || !config::ProxyConfigEqual(*found->second, *it->second->Cfg())) {
        removedNames.push_back(it->first);
        removed.push_back(it->second);
        it = proxies.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& c : pxyCfgs) {
      const auto& name = c->GetBaseConfig().Name;
      // Skips both the wrappers kept above and later duplicates of a name within the list.
      if (proxies.count(name)) continue;
      // A weak pointer, because the manager owns the wrappers and each wrapper owns its handler; a
      // shared one would form a cycle.
      auto h = [weak = weak_from_this()](EventPayload p) -> asio::awaitable<Error> {
        auto m = weak.lock();
        if (!m) co_return Error::New("proxy manager closed");
        co_return co_await m->HandleEvent(std::move(p));
      };
      auto w = std::make_shared<Wrapper>(ctx, c, clientCfg, h, msgTransporter, timing_);
      // Visible to lookups before it is started. Until its loop runs the phase is "new", so
      // answers are refused and work connections closed.
      proxies.emplace(name, w);
      addedNames.push_back(name);
      added.push_back(w);
    }
  }
  for (auto& w : removed) co_await w->Stop();
  if (!removedNames.empty()) xl->Info("proxy removed: %s", BracketList(removedNames));
  for (auto& w : added) w->Start(ex);
  if (!addedNames.empty()) xl->Info("proxy added: %s", BracketList(addedNames));
}

Error Manager::StartProxy(const std::string& name, const std::string& remoteAddr,
                          const std::string& respErr) {
  WrapperPtr w;
  {
    std::shared_lock lock(mu);
    auto it = proxies.find(name);
    if (it != proxies.end()) w = it->second;
  }
  if (!w) return vorlo::Errorf("proxy [%s] not found", name);
  return w->SetRunningStatus(remoteAddr, respErr);
}

void Manager::HandleWorkConn(const std::string& name, ConnPtr workConn,
                             const msg::StartWorkConn& m) {
  WrapperPtr w;
  {
    std::shared_lock lock(mu);
    auto it = proxies.find(name);
    if (it != proxies.end()) w = it->second;
  }
  if (!w) {
    workConn->Close();
    return;
  }
  w->InWorkConn(std::move(workConn), m);
}

asio::awaitable<Error> Manager::HandleEvent(EventPayload payload) {
  auto t = msgTransporter;
  if (auto* s = std::get_if<StartProxyPayload>(&payload)) {
    msg::Message m = std::move(s->NewProxyMsg);
    co_return co_await t->Send(std::move(m));
  }
  if (auto* c = std::get_if<CloseProxyPayload>(&payload)) {
    msg::Message m = std::move(c->CloseProxyMsg);
    co_return co_await t->Send(std::move(m));
  }
  co_return Error::New("error payload type");
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::shared_lock lock(mu);
  std::vector<WorkingStatus> out;
  out.reserve(proxies.size());
  // Takes each wrapper's lock inside the manager's. No wrapper may call into a method that takes
  // the manager's lock while it holds its own.
  for (auto& [name, w] : proxies) out.push_back(w->GetStatus());
  return out;
}

asio::awaitable<void> Manager::Close() {
  auto self = shared_from_this();
  std::map<std::string, WrapperPtr> old;
  {
    std::unique_lock lock(mu);
    // Emptied before the first suspension, so lookups made while the wrappers are stopping find
    // nothing.
    old.swap(proxies);
  }
  for (auto& [name, w] : old) co_await w->Stop();
}

}  // namespace kiv::client::proxy
