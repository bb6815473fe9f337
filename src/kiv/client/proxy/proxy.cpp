/*
 * Builds proxy objects by type and relays their work connections to a local service. NewProxy
 * fills a BaseProxy with the shared state and gives it to the factory that a process-wide registry
 * holds for the type. The resulting proxy passes each work connection to HandleTCPWorkConnection,
 * which dials the local address and joins the two connections. RelayEnds is the handle through
 * which the relay's owner can abort it, before or after that dial completes.
 */
#include "kiv/client/proxy/proxy.h"

#include <map>
#include <mutex>

#include "kiv/io/join.h"
#include "kiv/net/addr.h"
#include "kiv/net/dial.h"
#include "kiv/net/tcp_conn.h"

namespace kiv::client::proxy {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ProxyFactory> factories;
};

Registry& GetRegistry() {
  // Initialised once even when first calls coincide, and never deleted, so it remains usable
  // during static destruction.
  static Registry* r = [] {
    auto* reg = new Registry;
    ProxyFactory general = [](std::shared_ptr<BaseProxy> b) -> ProxyPtr {
      return std::make_shared<GeneralTCPProxy>(std::move(b));
    };
    reg->factories[std::string(config::ProxyTypeTCP)] = general;
    reg->factories[std::string(config::ProxyTypeHTTP)] = general;
    return reg;
  }();
  return *r;
}

}  // namespace

void RegisterProxyFactory(const std::string& kind, ProxyFactory f) {
  auto& r = GetRegistry();
  std::lock_guard lock(r.mu);
  // Registering a kind again replaces its factory for later NewProxy calls, the two built-in kinds
  // included.
  r.factories[kind] = std::move(f);
}

std::string LocalAddress(const config::ProxyBaseConfig& c) {
  return JoinHostPort(c.LocalIP, std::to_string(c.LocalPort));
}

ProxyPtr NewProxy(const vorlo::Context& ctx, config::ProxyConfigurerPtr cfg,
                  const config::ClientCommonConfig& clientCfg, MessageTransporterPtr transporter,
                  std::chrono::steady_clock::duration localConnectTimeout) {
  auto base = std::make_shared<BaseProxy>();
  base->cfg = cfg;
  // Points into the record that base->cfg keeps alive. clientCfg has no such owner, so the
  // caller's configuration must outlive the proxy.
  base->baseCfg = &cfg->GetBaseConfig();
  base->clientCfg = &clientCfg;
  base->msgTransporter = std::move(transporter);
  base->xl = log::FromContextSafe(ctx);
  base->ctx = ctx;
  base->localConnectTimeout = localConnectTimeout;
  ProxyFactory f;
  {
    auto& r = GetRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(base->baseCfg->Type);
    if (it == r.factories.end()) return nullptr;
    // Copied so that the factory runs without the lock; one that registers another kind would
    // otherwise deadlock.
    f = it->second;
  }
  return f(std::move(base));
}

void RelayEnds::SetLocal(ConnPtr conn) {
  local = std::move(conn);
  // An Abort during the dial found no local connection to reset, so it is repeated now that there
  // is one. The work connection is then closed a second time.
  if (aborted) Abort();
}

void RelayEnds::Abort() {
  aborted = true;
  if (work) work->Close();
  if (!local) return;
  if (auto tcp = std::dynamic_pointer_cast<TcpConn>(local)) {
    tcp->Abort();
  } else {
    local->Close();
  }
}

asio::awaitable<void> GeneralTCPProxy::InWorkConn(RelayEndsPtr ends, msg::StartWorkConn m) {
  // The copy keeps the shared state alive while the relay is suspended, even if the proxy object
  // goes away. The message is a by-value parameter of this coroutine, so the reference passed on
  // stays valid too.
  auto base = base_;
  co_await base->HandleTCPWorkConnection(std::move(ends), m);
}

asio::awaitable<void> BaseProxy::HandleTCPWorkConnection(RelayEndsPtr ends,
                                                         const msg::StartWorkConn& /*m*/) {
  auto xlog = xl;
  ConnPtr workConn = ends->work;
  xlog->Trace("handle tcp work connection, use_encryption: %t, use_compression: %t", false, false);
  std::string addr = LocalAddress(*baseCfg);
  // Deliberately not tied to the proxy's or the session's lifetime.
  std::vector<DialOption> opts{WithNetwork("tcp"), WithTimeout(localConnectTimeout)};
  auto local = co_await DialContext(vorlo::Context::Background(), addr, opts);
  if (!local) {
    workConn->Close();
    xlog->Error("connect to local service [%s:%d] error: %v", baseCfg->LocalIP, baseCfg->LocalPort,
                local.error());
    co_return;
  }
  ConnPtr localConn = *local;
  // Must precede the join, so that an Abort during the relay reaches both connections.
  ends->SetLocal(localConn);
  xlog->Debug("join connections, localConn(l[%s] r[%s]) workConn(l[%s] r[%s])",
              localConn->LocalAddr(), localConn->RemoteAddr(), workConn->LocalAddr(),
              workConn->RemoteAddr());
  auto res = co_await io::Join(localConn, workConn);
  xlog->Debug("join connections closed");
  if (!res.errors.empty()) {
    // Errors are listed in brackets with spaces between: messages "a" and "b" give "[a b]".
    std::string list = "[";
    for (size_t i = 0; i < res.errors.size(); ++i) {
      if (i) list += ' ';
      list += res.errors[i].Message();
    }
    list += ']';
    xlog->Trace("join connections errors: %v", list);
  }
}

}  // namespace kiv::client::proxy
