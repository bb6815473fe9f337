/*
 * Opens a TCP connection, directly or to a proxy, and passes it through a sorted chain of steps
 * that may each replace it. The With... functions return closures that fill a DialOptions;
 * DialContext applies them, calls ConnectTcp and then runs the hooks. Time-out and cancellation
 * work the same way in both phases: a handler sets a flag and closes the socket or connection, the
 * pending operation fails, and the waiting coroutine reads the flag to choose the error. Handlers
 * hold only weak pointers to the shared state, so a late one finds nothing to act on.
 */
#include "kiv/net/dial.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/platform/platform.h"
#include "kiv/net/addr.h"
#include "kiv/net/proxy.h"
#include "kiv/net/tcp_conn.h"

namespace kiv {

using vorlo::Error;
using vorlo::Result;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;

DialOption WithNetwork(std::string network) {
  return [network](DialOptions& o) { o.network = network; };
}
DialOption WithTimeout(Duration d) {
  return [d](DialOptions& o) { o.timeout = d; };
}
DialOption WithKeepAlive(Duration d) {
  return [d](DialOptions& o) { o.keepalive = d; };
}
DialOption WithProxyAuth(std::optional<ProxyAuth> auth) {
  return [auth](DialOptions& o) { o.proxy_auth = auth; };
}
DialOption WithAfterConnectHook(AfterConnectHook hook) {
  return [hook](DialOptions& o) { o.hooks.push_back(hook); };
}

namespace {

// The proxy step reads the credentials at run time, so WithProxyAuth may come after WithProxy.
AfterConnectFn ProxyStep(std::string type, const DialOptions* opts) {
  // The step keeps a pointer to the DialOptions the option was applied to, so that object must
  // outlive the hook. In DialContext it lives in the coroutine's frame until the chain has ended.
  return [type, opts](ConnPtr conn, std::string target) -> asio::awaitable<Result<ConnPtr>> {
    std::optional<ProxyAuth> auth = opts->proxy_auth;
    if (type == "http") return HttpProxyConnect(std::move(conn), std::move(target), auth);
    if (type == "ntlm") return NtlmProxyConnect(std::move(conn), std::move(target), auth);
    // Only "socks5" gets this far, because WithProxy adds the step for known types only.
    return Socks5ProxyConnect(std::move(conn), std::move(target), auth);
  };
}

asio::awaitable<Result<ConnPtr>> TlsStep(ConnPtr conn, TlsClientOptions opts) {
  co_return NewTlsClientConn(std::move(conn), opts);
}

bool KnownProxyType(const std::string& t) { return t == "http" || t == "socks5" || t == "ntlm"; }

}  // namespace

DialOption WithProxy(std::string type, std::string address) {
  return [type, address](DialOptions& o) {
    o.proxy_type = type;
    o.proxy_address = address;
    // A type without an address is ignored: the target is dialled directly.
    if (KnownProxyType(type) && !address.empty()) o.hooks.push_back({0, ProxyStep(type, &o)});
  };
}

DialOption WithTLSConfigAndPriority(uint64_t priority, TlsClientOptions opts) {
  return [priority, opts](DialOptions& o) {
    // The lambda is not a coroutine itself: it hands a copy of opts to TlsStep, whose frame owns
    // it while the step runs.
    o.hooks.push_back({priority, [opts](ConnPtr conn, std::string) { return TlsStep(std::move(conn), opts); }});
  };
}

namespace {

// Everything one connect attempt shares with its timer and cancel handlers. ConnectTcp holds the
// lasting reference; the handlers lock a weak one.
struct ConnectState {
  explicit ConnectState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  bool canceled = false;
  // Covers both phases: cancelling the resolver ends a pending lookup, and closing the socket ends
  // a pending connect. Callers set their flag first, so that the resumed coroutine can tell why it
  // failed.
  void Abort() {
    resolver.cancel();
    boost::system::error_code ec;
    socket.close(ec);
  }
};

void SetKeepAlive(tcp::socket& s, Duration period) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // With no positive period, keep-alive is on but the system's timing stays.
  if (period <= Duration::zero()) return;
  // Whole seconds, rounded down but at least 1: 1500 ms gives 1, and 200 ms would give 0 and is
  // raised to 1.
  int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  vorlo::platform::SetKeepAlivePeriod(static_cast<uintptr_t>(s.native_handle()), secs);
}

// Closes conn when the time-out passes or ctx is cancelled, until disarmed.
class ExchangeGuard {
 public:
  ExchangeGuard(const asio::any_io_executor& ex, const vorlo::Context& ctx, ConnPtr conn, Duration d)
      : state_(std::make_shared<State>(ex)) {
    state_->conn = conn;
    state_->timer.expires_after(d);
    std::weak_ptr<State> weak = state_;
    state_->timer.async_wait([weak](boost::system::error_code ec) {
      auto s = weak.lock();
      // ec is set when the timer was cancelled. The disarmed test catches a handler that had
      // already been queued as expired when Disarm ran.
      if (ec || !s || s->disarmed) return;
      s->timed_out = true;
      s->conn->Close();
    });
    auto ex_copy = ex;
    reg_ = ctx.OnCancel([weak, ex_copy] {
      // Cancellation may come from another thread; posting makes the flag change and Close run on
      // the connection's executor, as Conn requires.
      asio::post(ex_copy, [weak] {
        auto s = weak.lock();
        if (!s || s->disarmed) return;
        s->canceled = true;
        s->conn->Close();
      });
    });
  }
  ~ExchangeGuard() { Disarm(); }
  // Runs on every way out of DialContext through the destructor, and on success also explicitly
  // before that. The flag is set first so that handlers already queued do nothing.
  void Disarm() {
    state_->disarmed = true;
    state_->timer.cancel();
    reg_.Release();
  }
  bool TimedOut() const { return state_->timed_out; }
  bool Canceled() const { return state_->canceled; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    ConnPtr conn;
    bool disarmed = false, timed_out = false, canceled = false;
  };
  std::shared_ptr<State> state_;
  vorlo::Context::Registration reg_;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> ConnectTcp(vorlo::Context ctx, std::string target, Duration timeout,
                                            Duration keepalive) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return vorlo::Wrapf("dial tcp %s: %w", target, ctx.Err());
  auto hp = SplitHostPort(target);
  if (!hp) co_return vorlo::Wrapf("dial tcp %s: %w", target, hp.error());
  auto st = std::make_shared<ConnectState>(ex);
  std::weak_ptr<ConnectState> weak = st;
  st->timer.expires_after(timeout);
  st->timer.async_wait([weak](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s) return;
    s->timed_out = true;
    s->Abort();
  });
  auto reg = ctx.OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        s->canceled = true;
        s->Abort();
      }
    });
  });
  // Abort makes the pending operation fail with a system message that hides the cause, so
  // cancellation is reported first, then the time-out, and `why` only when neither happened.
  auto fail = [&](const std::string& why) -> Error {
    if (st->canceled || ctx.Done()) return vorlo::Wrapf("dial tcp %s: %w", target, ctx.Err());
    if (st->timed_out) return vorlo::Wrapf("dial tcp %s: %w", target, TimeoutError());
    return vorlo::Errorf("dial tcp %s: %s", target, why);
  };
  boost::system::error_code cec;
  boost::system::error_code literal_ec;
  auto numeric = SplitHostPortNumber(target);
  auto literal = asio::ip::make_address(hp->host, literal_ec);
  if (numeric && !literal_ec) {
    // An address literal needs no lookup (the resolver's thread and two cross-thread hops per
    // connection).
    tcp::endpoint target_ep(literal, numeric->port);
    auto [ec] = co_await st->socket.async_connect(target_ep, asio::as_tuple(asio::use_awaitable));
    cec = ec;
  } else {
    auto [rec, results] = co_await st->resolver.async_resolve(hp->host, hp->port,
                                                              asio::as_tuple(asio::use_awaitable));
    // The flags matter even when the lookup succeeded: the abort may have come just as it
    // completed, and async_connect would open the closed socket again and carry on.
    if (rec || st->timed_out || st->canceled) {
      st->timer.cancel();
      co_return fail("lookup " + hp->host + ": " + rec.message());
    }
    auto [ec, ep] = co_await asio::async_connect(st->socket, results, asio::as_tuple(asio::use_awaitable));
    cec = ec;
  }
  st->timer.cancel();
  reg.Release();
  // The connect may succeed just before an abort closes the socket, so a clear cec alone does not
  // prove that the socket is usable.
  if (cec || st->timed_out || st->canceled) co_return fail("connect: " + cec.message());
  SetKeepAlive(st->socket, keepalive);
  co_return ConnPtr(TcpConn::Make(std::move(st->socket)));
}

asio::awaitable<Result<ConnPtr>> DialContext(vorlo::Context ctx, std::string target,
                                             std::vector<DialOption> opts) {
  auto ex = co_await asio::this_coro::executor;
  DialOptions o;
  for (auto& apply : opts) apply(o);
  // WithProxy adds no step for an unknown type, so without this check the dial would go to the
  // proxy's address and treat it as the target.
  if (!o.proxy_address.empty() && !KnownProxyType(o.proxy_type)) {
    co_return vorlo::Errorf("ProxyType must be http or socks5 or ntlm, not [%s]", o.proxy_type);
  }
  if (o.network != "tcp" && o.network != "tcp4" && o.network != "tcp6") {
    co_return vorlo::Errorf("dial %s: unknown network %s", o.network, o.network);
  }
  // Only the TCP connect goes to the proxy; the hooks still receive the real target.
  std::string connect_to = o.proxy_address.empty() ? target : o.proxy_address;
  auto conn = co_await ConnectTcp(ctx, connect_to, o.timeout, o.keepalive);
  if (!conn) co_return conn.error();

  std::vector<AfterConnectHook> hooks = o.hooks;
  // Lower priorities run first, and equal ones keep the order in which their options were applied:
  // 5, 0, 5 runs as 0, 5, 5 with the two fives unswapped.
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const AfterConnectHook& a, const AfterConnectHook& b) { return a.priority < b.priority; });
  ConnPtr c = *conn;
  // The proxy exchange is bounded by the connect time-out and by ctx.
  ExchangeGuard guard(ex, ctx, c, o.timeout);
  for (auto& h : hooks) {
    AfterConnectFn fn = h.fn;
    // The step gets its own reference, so c still holds the last good connection and can be closed
    // if the step fails.
    ConnPtr in = c;
    std::string t = target;
    auto next = co_await fn(in, t);
    if (!next) {
      c->Close();
      // A close by the guard shows up as an ordinary step error; the flags add the real cause,
      // with cancellation ahead of the time-out.
      if (guard.Canceled()) co_return vorlo::Wrapf("%v: %w", next.error(), ctx.Err());
      if (guard.TimedOut()) co_return vorlo::Wrapf("%v: %w", next.error(), TimeoutError());
      co_return next.error();
    }
    c = *next;
  }
  // From here on the connection belongs to the caller, and neither the timer nor ctx may close it
  // any more.
  guard.Disarm();
  co_return c;
}

}  // namespace kiv
