/*
 * Dials the server and hands out logical connections in one of two modes. With TCPMux on,
 * OpenConnection makes one full dial, wraps it in a client session and stores that, and Connect
 * opens a stream on it. With TCPMux off no session exists and each Connect is a full dial. The
 * mutex covers the session pointer and the closed flag, so a Close that arrives during the first
 * dial is noticed once the dial returns.
 */
#include "kiv/client/connection_manager.h"

#include <boost/asio/dispatch.hpp>

#include "base/format.h"
#include "kiv/client/service.h"
#include "kiv/log/log.h"
#include "kiv/net/addr.h"
#include "kiv/net/dial.h"
#include "kiv/net/proxy_url.h"
#include "kiv/net/tls_conn.h"

namespace kiv::client {

using vorlo::Error;
using vorlo::Result;

namespace {

constexpr uint8_t kCustomTLSFirstByte = 0x17;

asio::awaitable<Result<ConnPtr>> WriteFirstByte(ConnPtr conn) {
  uint8_t b[1] = {kCustomTLSFirstByte};
  // The array lives in the coroutine frame, so the span stays valid while Write is suspended.
  std::span<const uint8_t> data(b, 1);
  auto w = co_await conn->Write(data);
  if (!w) co_return w.error();
  co_return conn;
}

asio::awaitable<Result<ConnPtr>> PassThrough(ConnPtr conn) { co_return conn; }

}  // namespace

ConnectionManagerPtr NewConnectionManager(vorlo::Context ctx, const config::ClientCommonConfig& cfg,
                                          Timing timing) {
  return std::make_shared<ConnectionManager>(std::move(ctx), cfg, timing);
}

ConnectionManager::ConnectionManager(vorlo::Context ctx, const config::ClientCommonConfig& cfg, Timing timing)
    : ctx(std::move(ctx)), cfg(cfg), timing_(timing) {}

ConnectionManager::~ConnectionManager() { (void)Close(); }

mux::Config ConnectionManager::MuxConfig() const {
  mux::Config c = mux::DefaultConfig();
  c.accept_backlog = 256;
  c.enable_keepalive = true;
  // The configured interval is a bare number that timing_ gives its unit: 30 with a unit of one
  // second makes 30 s.
  c.keepalive_interval = cfg.Transport.TCPMuxKeepaliveInterval * timing_.keepaliveUnit;
  c.connection_write_timeout = timing_.muxWriteTimeout;
  c.max_stream_window_size = kTunnelStreamWindow;
  c.stream_open_timeout = std::chrono::seconds(75);
  c.stream_close_timeout = std::chrono::seconds(300);
  return c;
}

// Copies the pointer under the lock, so the caller keeps the session alive without holding the
// mutex across a co_await.
std::shared_ptr<mux::Session> ConnectionManager::Session() const {
  std::lock_guard lock(mu_);
  return muxSession;
}

asio::awaitable<Result<void>> ConnectionManager::OpenConnection() {
  if (!cfg.Transport.TCPMux.value_or(false)) co_return Result<void>();
  auto conn = co_await realConnect();
  if (!conn) co_return conn.error();
  auto session = mux::Session::Client(*conn, MuxConfig());
  if (!session) {
    (*conn)->Close();
    co_return session.error();
  }
  bool closed = false;
  {
    // The flag is tested and the session stored under one lock. A Close before this point is seen
    // here, and a later one finds the session in muxSession, so one side or the other closes it.
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) muxSession = *session;
  }
  if (closed) {
    // Closed while dialling: nothing may outlive the manager.
    (*session)->Close();
    co_return mux::ErrSessionShutdown;
  }
  co_return Result<void>();
}

asio::awaitable<Result<ConnPtr>> ConnectionManager::Connect() {
  auto session = Session();
  if (!session) {
    {
      // The flag turns callers away only with multiplexing on; without it, Connect goes on
      // dialling after Close.
      std::lock_guard lock(mu_);
      if (closed_ && cfg.Transport.TCPMux.value_or(false)) co_return mux::ErrSessionShutdown;
    }
    co_return co_await realConnect();
  }
  auto stream = co_await session->OpenStream();
  if (!stream) co_return stream.error();
  co_return ConnPtr(*stream);
}

asio::awaitable<Result<ConnPtr>> ConnectionManager::realConnect() {
  auto xl = log::FromContextSafe(ctx);
  const auto& t = cfg.Transport;
  bool tls = t.TLS.Enable.value_or(false);
  TlsClientOptions tls_opts;
  if (tls) {
    // Any server certificate is accepted; the name only feeds the server name indication.
    tls_opts.server_name = t.TLS.ServerName.empty() ? cfg.ServerAddr : t.TLS.ServerName;
  }
  auto proxy = ParseProxyURL(t.ProxyURL);
  if (!proxy) {
    xl->Error("fail to parse proxy url");
    co_return proxy.error();
  }
  std::optional<ProxyAuth> auth;
  if (proxy->has_user) auth = ProxyAuth{proxy->username, proxy->password};

  std::vector<DialOption> opts;
  bool first_byte = tls && !t.TLS.DisableCustomTLSFirstByte.value_or(false);
  // The hook runs later, inside DialContext, so it captures the flag by value. It is added in both
  // cases; PassThrough hands the connection on unchanged when no byte is wanted.
  opts.push_back(WithAfterConnectHook(
      {10, [first_byte](ConnPtr c, std::string) {
         return first_byte ? WriteFirstByte(std::move(c)) : PassThrough(std::move(c));
       }}));
  if (tls) opts.push_back(WithTLSConfigAndPriority(kMaxPriority, tls_opts));
  opts.push_back(WithNetwork("tcp"));
  opts.push_back(WithTimeout(std::chrono::seconds(t.DialServerTimeout)));
  opts.push_back(WithKeepAlive(std::chrono::seconds(t.DialServerKeepAlive)));
  if (!proxy->scheme.empty() || !proxy->host.empty()) {
    opts.push_back(WithProxy(proxy->scheme, proxy->host));
  }
  opts.push_back(WithProxyAuth(auth));
  std::string target = JoinHostPort(cfg.ServerAddr, std::to_string(cfg.ServerPort));
  co_return co_await DialContext(ctx, target, opts);
}

// Reading the old flag and setting the new one under one lock lets just the first call close the
// session. The close itself runs without mu_ held, and the lambda's copy of the pointer keeps the
// session alive until the executor reaches it, even when the destructor made the call.
Result<void> ConnectionManager::Close() {
  std::shared_ptr<mux::Session> session;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !closed_;
    closed_ = true;
    session = muxSession;
  }
  if (session && first) {
    // Runs inline on the engine's thread, otherwise it is queued there.
    asio::dispatch(session->GetExecutor(), [session] { session->Close(); });
  }
  return {};
}

}  // namespace kiv::client
