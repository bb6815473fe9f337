/*
 * Runs the tunnel server: clients log in over TLS and a multiplexer, register proxies, and lend
 * streams that carry public connections back to them. A public connection arrives at a tcp proxy's
 * own listener or at the shared vhost port, becomes a Visitor, and waits in its ClientSession
 * until a work connection is matched to it; then the two are joined. Everything runs as coroutines
 * on one io_context, and shared state may change at each co_await, so code checks it again
 * afterwards. Listen must succeed before Start. Teardown is the common end of a logged-in session.
 */
#include "tunnel.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "tls.h"
#include "vhost.h"
#include "kiv/client/service.h"
#include "kiv/crypto/crypto.h"
#include "kiv/io/join.h"
#include "kiv/io/task.h"
#include "kiv/msg/msg.h"
#include "kiv/mux/session.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"

namespace devservice {

namespace json = boost::json;
using asio::ip::tcp;
using kiv::ConnPtr;
namespace msg = kiv::msg;
using namespace std::chrono_literals;

namespace {

constexpr auto kLoginTimeout = 10s;
constexpr auto kWorkConnTimeout = 10s;
// In seconds, so 900: a login stamped 900 seconds away from the server's clock passes and one 901
// seconds away is refused.
constexpr int64_t kMaxClockSkew = 15 * 60;

struct ClientSession;

// One registered proxy. Its session owns it through ClientSession::proxies, while the server's
// lookup maps hold it weakly, so an entry there proves nothing until Live() has confirmed it.
struct Proxy {
  std::string name, type, tunnel_id, subdomain, remote_addr;
  int port = 0;
  // Weak because the session owns the proxy; a strong pointer back would keep both alive for ever.
  std::weak_ptr<ClientSession> session;
  // Set for tcp proxies alone; http proxies share the vhost acceptor.
  std::optional<tcp::acceptor> listener;

  // Closing the listener also ends its pending accept, which lets the listener task finish. Relays
  // already running are not touched, and for an http proxy this does nothing.
  void Close() {
    boost::system::error_code ec;
    if (listener) listener->close(ec);
  }
};

// A public connection waiting for a work connection.
struct Visitor {
  tcp::socket sock;
  std::string prefix;  // bytes already read (an http request head)
  bool http = false;
  std::shared_ptr<Proxy> proxy;
  std::string src_addr, dst_addr;
  uint16_t src_port = 0, dst_port = 0;
  asio::steady_timer timer;
  // Set by whoever claims the visitor first: a work connection, the timeout or Teardown. The
  // others check it and leave the visitor alone, so it is answered once. No lock is needed on the
  // single service thread.
  bool taken = false;

  Visitor(tcp::socket s, asio::any_io_executor ex) : sock(std::move(s)), timer(ex) {}

  // Callers pass named locals: temporaries inside a co_await expression are unsafe with g++ 12.
  asio::awaitable<void> Refuse(int status, const std::string& text) {
    // An http visitor gets a readable status; a tcp visitor has no protocol to answer in, so its
    // connection is just closed.
    if (http) {
      std::string reply = PlainResponse(status, text + "\n");
      co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    }
    // The peer may already be gone, so errors from shutdown and close are collected in ec and
    // ignored instead of thrown.
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};


}  // namespace

// State shared by the accept loops and the sessions. It is held by shared_ptr so that running
// tasks can keep it alive by themselves.
struct TunnelServer::Impl : std::enable_shared_from_this<TunnelServer::Impl> {
  asio::io_context& io;
  Store& store;
  FaultSet& faults;
  const PublicInfo& info;
  std::string auth_token;
  // Host part of the vhost address, set by Listen; tcp proxies open their public ports on it.
  std::string bind_host;
  std::shared_ptr<SSL_CTX> tls;
  std::optional<tcp::acceptor> tunnel_acceptor;
  std::optional<tcp::acceptor> vhost_acceptor;
  // This map owns logged-in sessions. The two below it are weak and may keep entries for proxies
  // that have closed, so their readers go through Live() and a new registration simply overwrites
  // the old entry.
  std::map<std::string, std::shared_ptr<ClientSession>> sessions;  // by run ID
  std::map<std::string, std::weak_ptr<Proxy>> http_routes;          // by subdomain
  std::map<std::string, std::weak_ptr<Proxy>> by_tunnel;            // by tunnel ID
  kiv::io::TaskGroup tasks;

  Impl(asio::io_context& i, Store& s, FaultSet& f, const PublicInfo& p)
      : io(i), store(s), faults(f), info(p), auth_token(s.opts().auth_token),
        tasks(i.get_executor(), ReportTaskFailure) {}

  asio::awaitable<void> AcceptTunnel();
  asio::awaitable<void> ServeClient(tcp::socket sock);
  asio::awaitable<void> AcceptVhost();
  asio::awaitable<void> ServeVhost(tcp::socket sock);
};

namespace {

// One client connection from login to Teardown. Run() reads the control stream, Writer() is the
// sole sender on it after login, and AcceptStreams() takes in work connections. The three run as
// separate tasks and meet in the queues below.
struct ClientSession : std::enable_shared_from_this<ClientSession> {
  TunnelServer::Impl& server;
  // The connection under the multiplexer, kept so that an injected fault can cut it directly.
  ConnPtr tls;
  std::shared_ptr<kiv::mux::Session> mux;
  // control is the raw first stream; secure is the encrypted layer over it, and stays null until
  // the login has been answered.
  ConnPtr control, secure;
  std::string remote, run_id, token_id;
  // Copied from the grant at login; HandleNewProxy accepts no tunnel outside this list.
  std::vector<std::string> tunnel_ids;
  std::map<std::string, std::shared_ptr<Proxy>> proxies;
  // Visitors waiting for a work connection, oldest first. One that timed out stays queued, marked
  // taken, until HandleWorkConn skips it or Teardown clears the queue.
  std::deque<std::shared_ptr<Visitor>> visitors;
  // Work connections that announced themselves and wait for a public connection; the session
  // asks for this many ahead (the client's pool_count, capped by --work-conn-pool).
  std::deque<std::shared_ptr<kiv::mux::Stream>> ready;
  size_t pool_target = 0;
  std::deque<msg::Message> out;
  // Used as a wake-up signal, not a clock: it is set to expire at the end of time, and Send or
  // Teardown cancels it to wake Writer.
  asio::steady_timer out_signal;
  std::vector<std::shared_ptr<asio::steady_timer>> fault_timers;
  bool closed = false;
  std::string fault_reason;  // set when an injected fault ends the session

  ClientSession(TunnelServer::Impl& s, ConnPtr t,
                std::shared_ptr<kiv::mux::Session> m)
      : server(s), tls(std::move(t)), mux(std::move(m)), out_signal(s.io) {
    remote = tls->RemoteAddr();
    out_signal.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Queues a message without suspending, so plain functions such as AddVisitor can call it. After
  // Teardown messages are dropped silently.
  void Send(msg::Message m) {
    if (closed) return;
    out.push_back(std::move(m));
    out_signal.cancel();
  }

  asio::awaitable<void> Run();
  std::string CheckLogin(const msg::Login& login, const Grant** grant);
  asio::awaitable<void> RefuseLogin(const std::string& reason);
  asio::awaitable<void> Writer();
  asio::awaitable<void> AcceptStreams();
  asio::awaitable<void> HandleWorkConn(std::shared_ptr<kiv::mux::Stream> stream);
  asio::awaitable<void> ServeVisitor(std::shared_ptr<Visitor> v, ConnPtr stream);
  std::shared_ptr<kiv::mux::Stream> TakeReady();
  msg::NewProxyResp HandleNewProxy(const msg::NewProxy& m);
  void HandleCloseProxy(const msg::CloseProxy& m);
  void AddVisitor(std::shared_ptr<Visitor> v);
  void ArmCloseFault(const Fault& f);
  void Teardown(const std::string& why);
  json::object Describe() const;
};

// True while the proxy is registered in a live session.
bool Live(const std::shared_ptr<Proxy>& p) {
  if (!p) return false;
  auto s = p->session.lock();
  if (!s || s->closed) return false;
  // The pointer is compared as well as the name, because a client can close a proxy and register
  // another under the same name; the old object must then count as dead.
  auto it = s->proxies.find(p->name);
  return it != s->proxies.end() && it->second == p;
}

asio::awaitable<void> ClientSession::Run() {
  // Keeps the session alive across the waits below, even after Teardown has removed it from
  // server.sessions.
  auto self = shared_from_this();
  // The client opens the control stream first.
  asio::steady_timer first(server.io);
  first.expires_after(kLoginTimeout);
  // AcceptStream is given no deadline, so this timer closes the multiplexer to end the wait. The
  // check on control covers a timer that had already fired when the stream arrived.
  first.async_wait([weak = std::weak_ptr<ClientSession>(self)](const boost::system::error_code& ec) {
    if (auto s = weak.lock(); s && !ec && !s->control) s->mux->Close();
  });
  auto stream = co_await mux->AcceptStream();
  first.cancel();
  if (!stream) {
    LogWarn("tunnel session ended before a control stream", {{"remote", remote}, {"error", stream.error().Message()}});
    mux->Close();
    co_return;
  }
  control = *stream;
  // A separate limit for the Login message itself. With the TLS handshake and the wait for the
  // stream, a client has up to three times 10 seconds, 30 in total, to log in.
  control->SetReadDeadline(std::chrono::steady_clock::now() + kLoginTimeout);
  auto first_msg = co_await msg::ReadMsg(*control);
  control->SetReadDeadline(std::nullopt);
  if (!first_msg) {
    LogWarn("login not received", {{"remote", remote}, {"error", first_msg.error().Message()}});
    mux->Close();
    co_return;
  }
  const msg::Login* login_p = std::get_if<msg::Login>(&*first_msg);
  if (login_p == nullptr) {
    LogError("protocol violation: first message on the control stream is not Login",
             {{"remote", remote}, {"type", std::string(msg::KindName(*first_msg))}});
    mux->Close();
    co_return;
  }
  const msg::Login& login = *login_p;
  if (server.faults.Take(FaultKind::kLoginSilent)) {
    LogInfo("fault: login left unanswered", {{"remote", remote}});
    // Keep the session open and refuse every further stream until the client gives up.
    for (;;) {
      auto s = co_await mux->AcceptStream();
      if (!s) break;
      (*s)->Close();
    }
    mux->Close();
    co_return;
  }
  const Grant* grant = nullptr;
  std::string refusal = CheckLogin(login, &grant);
  if (refusal.empty()) {
    // Taken after the real checks have passed, so a login that fails by itself does not use up the
    // fault.
    if (auto f = server.faults.Take(FaultKind::kLoginRefuse)) refusal = f->text;
  }
  if (!refusal.empty()) {
    co_await RefuseLogin(refusal);
    co_return;
  }
  // The grant belongs to the store and may go away while this coroutine waits, so its contents are
  // copied before the next co_await.
  token_id = grant->token_id;
  tunnel_ids = grant->tunnel_ids;
  run_id = login.RunID.empty() ? RandomHex(8) : login.RunID;
  if (auto it = server.sessions.find(run_id); it != server.sessions.end()) {
    auto old = it->second;
    // A run ID may be taken over with the same client token alone, as when a client reconnects
    // before the server has noticed the old connection drop.
    if (old->token_id != token_id) {
      std::string reason = "run ID in use by another client";
      co_await RefuseLogin(reason);
      co_return;
    }
    // The old session must go first: while its proxies are live, HandleNewProxy would refuse the
    // same tunnels as already in use.
    old->Teardown("replaced by a new login with the same run ID");
  }
  msg::Message resp = msg::LoginResp{kiv::client::kProtocolVersion, run_id, ""};
  // Sent on the raw stream and not through Send, since neither the encryption nor Writer exists
  // yet.
  if (auto w = co_await msg::WriteMsg(*control, resp)) {
    LogWarn("login answer not sent", {{"remote", remote}, {"error", w.Message()}});
    mux->Close();
    co_return;
  }
  // Both directions are encrypted from here on: reads through a Reader, writes through a Writer.
  auto writer = kiv::crypto::NewWriter(control, server.auth_token);
  if (!writer) {
    LogError("cannot set up control stream encryption", {{"error", writer.error().Message()}});
    mux->Close();
    co_return;
  }
  secure = kiv::crypto::NewReader(*writer, server.auth_token);
  // From here on TokenRevoked, FaultAdded and Stop can reach the session, because they walk this
  // map.
  server.sessions[run_id] = self;
  LogInfo("client logged in", {{"run_id", run_id}, {"remote", remote}, {"version", login.Version},
                               {"os", login.Os}, {"arch", login.Arch},
                               {"reconnect", login.RunID.empty() ? "false" : "true"}});
  while (auto f = server.faults.Take(FaultKind::kCloseControl)) ArmCloseFault(*f);
  while (auto f = server.faults.Take(FaultKind::kCloseSession)) ArmCloseFault(*f);

  // Started after secure is set, because Writer writes through it.
  server.tasks.Spawn("session writer", [self]() { return self->Writer(); });
  server.tasks.Spawn("session streams", [self]() { return self->AcceptStreams(); });
  // Work connections ahead of the first public connection, so that it need not wait for one.
  pool_target = static_cast<size_t>(
      std::clamp<int64_t>(login.PoolCount, 0, server.store.opts().work_conn_pool));
  // The target is the client's wish held between 0 and the option: with work_conn_pool at 2, a
  // PoolCount of 5 asks for 2 streams and one of -3 for none.
  for (size_t i = 0; i < pool_target; ++i) Send(msg::ReqWorkConn{});
  std::string why = "control stream closed by the client";
  while (!closed) {
    auto m = co_await msg::ReadMsg(*secure);
    if (!m) {
      // End of file is an orderly close and keeps the default reason; other errors are named.
      if (!vorlo::Is(m.error(), vorlo::ErrEOF)) why = "control stream read error: " + m.error().Message();
      break;
    }
    if (auto* np = std::get_if<msg::NewProxy>(&*m)) {
      Send(HandleNewProxy(*np));
    } else if (auto* cp = std::get_if<msg::CloseProxy>(&*m)) {
      HandleCloseProxy(*cp);
    } else if (std::holds_alternative<msg::Ping>(*m)) {
      msg::Pong pong;
      if (auto f = server.faults.Take(FaultKind::kPongError)) {
        pong.Error = f->text;
        LogInfo("fault: Pong with an error", {{"run_id", run_id}});
      }
      Send(pong);
    } else {
      why = "protocol violation: unexpected " + std::string(msg::KindName(*m)) + " on the control stream";
      LogError(why, {{"run_id", run_id}});
      break;
    }
  }
  // An injected close shows up here as an ordinary read failure, so the fault's own text replaces
  // the reason.
  if (!fault_reason.empty()) why = fault_reason;
  Teardown(why);
}

// Answers with an empty run ID and the reason, then ends the connection. It bypasses Send because
// no Writer runs yet. The reason is held by reference across the waits, so callers must pass a
// string that outlives them. Teardown is not needed: the session has not been registered and has
// no proxies.
asio::awaitable<void> ClientSession::RefuseLogin(const std::string& reason) {
  LogWarn("login refused", {{"remote", remote}, {"reason", reason}});
  msg::Message resp = msg::LoginResp{kiv::client::kProtocolVersion, "", reason};
  (void)co_await msg::WriteMsg(*control, resp);
  // Let the answer reach the client before the session ends.
  asio::steady_timer linger(server.io);
  linger.expires_after(200ms);
  co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
  mux->Close();
}

// Returns an empty string when the login is good, and then *grant is not null; otherwise it
// returns the text for the client. The checks run from cheap to specific: version, clock, shared
// key, then the token that says which tunnels the client may use.
std::string ClientSession::CheckLogin(const msg::Login& login, const Grant** grant) {
  if (login.Version.empty()) return "login without a version";
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  if (login.Timestamp <= 0 || std::llabs(now - login.Timestamp) > kMaxClockSkew) {
    return "login timestamp is missing or too far from the server's clock";
  }
  // The key is the MD5 of the shared token followed by the decimal timestamp: token "abc" and time
  // 1700000000 hash the text "abc1700000000". A key is therefore tied to its timestamp, which the
  // check above has limited to a 15-minute window either way.
  std::string expected = Md5Hex(server.auth_token + std::to_string(login.Timestamp));
  if (!vorlo::ConstantTimeEqual(login.PrivilegeKey, expected)) return "authorization failed: bad privilege key";
  auto it = login.Metas.find("client_token");
  if (it == login.Metas.end() || it->second.empty()) return "login without a client_token";
  *grant = server.store.FindGrant(it->second);
  if (*grant == nullptr) return "invalid or revoked client_token";
  return "";
}

// Sends queued messages one at a time, so that two writes never interleave on the encrypted
// stream. Messages still queued when the session closes are not sent.
asio::awaitable<void> ClientSession::Writer() {
  auto self = shared_from_this();
  while (!closed) {
    if (out.empty()) {
      // Nothing can be queued between the empty check and this wait, as there is no suspension
      // between them, so no wake-up is lost. A Send during a write finds no waiter, but the next
      // pass sees the queue is not empty.
      out_signal.expires_at(std::chrono::steady_clock::time_point::max());
      co_await out_signal.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    msg::Message m = std::move(out.front());
    out.pop_front();
    if (auto err = co_await msg::WriteMsg(*secure, m)) {
      Teardown("control stream write error: " + err.Message());
      co_return;
    }
  }
}

// Takes every stream the client opens after the control stream as a work connection. Each gets its
// own task, so one that is slow to announce itself does not hold up the rest.
asio::awaitable<void> ClientSession::AcceptStreams() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await mux->AcceptStream();
    if (!s) break;
    std::shared_ptr<kiv::mux::Stream> stream = *s;
    server.tasks.Spawn("work connection", [self, stream]() { return self->HandleWorkConn(stream); },
                       [stream] { stream->Close(); });
  }
  // The multiplexer has ended, so the session must too. If Teardown ran first, this call does
  // nothing.
  Teardown(fault_reason.empty() ? "session closed" : fault_reason);
}

// Reads the announcement of one work connection, then uses the stream for the oldest waiting
// visitor, keeps it in the pool, or closes it.
asio::awaitable<void> ClientSession::HandleWorkConn(std::shared_ptr<kiv::mux::Stream> stream) {
  auto self = shared_from_this();
  stream->SetReadDeadline(std::chrono::steady_clock::now() + kWorkConnTimeout);
  auto m = co_await msg::ReadMsg(*stream);
  stream->SetReadDeadline(std::nullopt);
  const msg::NewWorkConn* nwc = m ? std::get_if<msg::NewWorkConn>(&*m) : nullptr;
  // A stream that is not a proper work connection is a client fault: end the whole session so
  // that it shows.
  if (nwc == nullptr) {
    std::string why = "protocol violation: stream did not start with NewWorkConn (" +
                      (m ? "got " + std::string(msg::KindName(*m)) : m.error().Message()) + ")";
    LogError(why, {{"run_id", run_id}});
    stream->Close();
    Teardown(why);
    co_return;
  }
  if (nwc->RunID != run_id) {
    std::string why = "protocol violation: work connection with a wrong run ID \"" + nwc->RunID + "\"";
    LogError(why, {{"run_id", run_id}});
    stream->Close();
    Teardown(why);
    co_return;
  }
  // The session may have been torn down while the announcement was being read; a stream queued now
  // would never be closed by Teardown.
  if (closed) {
    stream->Close();
    co_return;
  }
  std::shared_ptr<Visitor> v;
  // Work connections are not tied to a proxy, since StartWorkConn names it, so any stream can
  // serve any visitor. Visitors that timed out are discarded on the way: with one timed out and
  // one live in the queue, the first is dropped and the second served.
  while (!visitors.empty() && !v) {
    auto front = visitors.front();
    visitors.pop_front();
    if (!front->taken && front->sock.is_open()) v = front;
  }
  if (!v) {
    // With a target of 2 and two streams ready, a third is closed. This can happen when the
    // visitor it was requested for has given up.
    if (ready.size() < pool_target) {
      // Kept for the next public connection; the client waits for StartWorkConn meanwhile.
      ready.push_back(std::move(stream));
      co_return;
    }
    LogWarn("work connection that nobody asked for", {{"run_id", run_id}});
    stream->Close();
    co_return;
  }
  // The flag is set before the cancel because a timer that has already expired cannot be called
  // back; its handler still runs, sees taken and returns.
  v->taken = true;
  v->timer.cancel();
  ConnPtr conn = stream;
  co_await ServeVisitor(v, conn);
}

// Returns the oldest usable stream, or nullptr when none is left. It does not ask for a
// replacement; AddVisitor does that.
std::shared_ptr<kiv::mux::Stream> ClientSession::TakeReady() {
  while (!ready.empty()) {
    auto s = std::move(ready.front());
    ready.pop_front();
    // A connection the client closed or reset meanwhile is no use.
    if (s->PeerClosed()) {
      s->Close();
      continue;
    }
    return s;
  }
  return nullptr;
}

// Tells the client which proxy the stream is for, then relays until both directions end. The
// caller must already have marked the visitor taken, since this writes to its socket and finally
// moves it away.
asio::awaitable<void> ClientSession::ServeVisitor(std::shared_ptr<Visitor> v, ConnPtr stream) {
  auto self = shared_from_this();
  msg::StartWorkConn start{v->proxy->name, v->src_addr, v->dst_addr, v->src_port, v->dst_port, ""};
  if (auto f = server.faults.Take(FaultKind::kWorkConnError)) {
    start.Error = f->text;
    LogInfo("fault: StartWorkConn with an error", {{"run_id", run_id}, {"proxy", v->proxy->name}});
  }
  // Read before start is moved into the message on the next line.
  bool refused = !start.Error.empty();
  msg::Message start_msg = std::move(start);
  auto w = co_await msg::WriteMsg(*stream, start_msg);
  if (w || refused) {
    stream->Close();
    std::string text = "tunnel " + v->proxy->name + " refused the connection";
    co_await v->Refuse(502, text);
    co_return;
  }
  // The head was already read off the socket to find the host, so Join would not see it. It must
  // go to the client first, or the local service would receive a request without its beginning.
  if (!v->prefix.empty()) {
    std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(v->prefix.data()), v->prefix.size());
    if (auto r = co_await stream->Write(head); !r) {
      stream->Close();
      std::string text = "tunnel " + v->proxy->name + " is unreachable";
      co_await v->Refuse(502, text);
      co_return;
    }
  }
  std::string proxy = v->proxy->name, src = kiv::JoinHostPort(v->src_addr, v->src_port);
  LogInfo("relay started", {{"run_id", run_id}, {"proxy", proxy}, {"src", src}});
  // The socket leaves the visitor here, so Refuse can no longer be used and later failures just
  // end the relay.
  ConnPtr public_conn = kiv::TcpConn::Make(std::move(v->sock));
  auto joined = co_await kiv::io::Join(public_conn, stream);
  std::vector<LogField> fields{{"run_id", run_id}, {"proxy", proxy}, {"src", src},
                               {"bytes_to_public", std::to_string(joined.inCount)},
                               {"bytes_from_public", std::to_string(joined.outCount)}};
  // What ended a direction other than an orderly end, so a relay cut short shows why.
  if (!joined.errors.empty()) {
    std::string errors;
    for (const auto& e : joined.errors) errors += (errors.empty() ? "" : "; ") + e.Message();
    fields.emplace_back("errors", std::move(errors));
  }
  Log("INFO", "relay ended", fields);
}

// Checks a proxy request against the tunnels granted at login and answers with its public address
// or an error. The maps are changed after the last possible refusal, so a refused request leaves
// nothing registered, and a listener opened for it closes with the local Proxy.
msg::NewProxyResp ClientSession::HandleNewProxy(const msg::NewProxy& m) {
  msg::NewProxyResp resp{m.ProxyName, "", ""};
  auto refuse = [&](const std::string& text) {
    resp.Error = text;
    LogWarn("proxy refused", {{"run_id", run_id}, {"proxy", m.ProxyName}, {"reason", text}});
    return resp;
  };
  if (m.ProxyName.empty()) return refuse("proxy name is empty");
  if (proxies.count(m.ProxyName)) return refuse("proxy [" + m.ProxyName + "] already exists");
  const Tunnel* tunnel = nullptr;
  for (const auto& id : tunnel_ids) {
    // Looked up afresh by ID, because a tunnel may have been deleted since the handshake;
    // FindTunnel then gives null and the name is refused.
    const Tunnel* t = server.store.FindTunnel(id);
    if (t && t->name == m.ProxyName) tunnel = t;
  }
  if (tunnel == nullptr) return refuse("proxy [" + m.ProxyName + "] is not one of this client's tunnels");
  if (m.ProxyType != tunnel->type) return refuse("proxy [" + m.ProxyName + "] must be of type " + tunnel->type);
  // The metas must match exactly: an additional key is refused just like a missing or different
  // tunnel_id.
  std::map<std::string, std::string> want{{"tunnel_id", tunnel->id}};
  if (m.Metas != want) return refuse("proxy [" + m.ProxyName + "] metas differ from the handshake");
  // A tunnel serves one live proxy at a time. An entry left by a closed proxy fails Live() and
  // does not block the new one.
  if (auto it = server.by_tunnel.find(tunnel->id); it != server.by_tunnel.end() && Live(it->second.lock())) {
    return refuse("proxy [" + m.ProxyName + "] is already in use by another client");
  }
  auto p = std::make_shared<Proxy>();
  p->name = m.ProxyName;
  p->type = tunnel->type;
  p->tunnel_id = tunnel->id;
  p->session = weak_from_this();
  if (tunnel->type == "tcp") {
    if (!m.SubDomain.empty()) return refuse("proxy [" + m.ProxyName + "]: subdomain is for http proxies");
    if (m.RemotePort != 0 && m.RemotePort != tunnel->remote_port) {
      return refuse("proxy [" + m.ProxyName + "]: remote port " + std::to_string(m.RemotePort) +
                    " was not assigned to this tunnel");
    }
    // Taken last among the checks, so the fault is spent on a request that would otherwise have
    // gone on to listen.
    if (auto f = server.faults.Take(FaultKind::kProxyRefuse, m.ProxyName)) return refuse(f->text);
    int port = static_cast<int>(m.RemotePort);
    std::string error;
    auto& acc = p->listener.emplace(server.io);
    if (!ListenOn(acc, kiv::JoinHostPort(server.bind_host, static_cast<uint16_t>(port)), &error)) {
      return refuse("port " + std::to_string(port) + " is not available");
    }
    // Read back from the socket, because with port 0 the system chooses. If it picks 40123, the
    // client is told ":40123".
    p->port = acc.local_endpoint().port();
    p->remote_addr = ":" + std::to_string(p->port);
    // The task holds weak pointers, so it does not keep a finished session or proxy alive. The
    // proxy is locked during an accept, and Close() ends that accept.
    auto weak_p = std::weak_ptr<Proxy>(p);
    auto weak_s = weak_from_this();
    server.tasks.Spawn("public listener " + p->name, [weak_p, weak_s, this]() -> asio::awaitable<void> {
      for (;;) {
        auto proxy = weak_p.lock();
        if (!proxy || !proxy->listener || !proxy->listener->is_open()) co_return;
        auto [ec, sock] = co_await proxy->listener->async_accept(asio::as_tuple(asio::use_awaitable));
        auto session = weak_s.lock();
        // Checked before this or the accepted socket is used: the session may have gone during the
        // wait, and the locked pointer keeps it valid for the rest of the pass.
        if (!session || session->closed || !proxy->listener->is_open()) co_return;
        if (ec) continue;
        auto v = std::make_shared<Visitor>(std::move(sock), server.io.get_executor());
        // The peer may have disconnected already. With an error code the lookup gives an empty
        // endpoint instead of throwing out of the listener task.
        boost::system::error_code e2;
        auto peer = v->sock.remote_endpoint(e2);
        auto local = v->sock.local_endpoint(e2);
        v->src_addr = peer.address().to_string();
        v->src_port = peer.port();
        v->dst_addr = local.address().to_string();
        v->dst_port = local.port();
        v->proxy = proxy;
        session->AddVisitor(v);
      }
    });
  } else {
    if (m.RemotePort != 0) return refuse("proxy [" + m.ProxyName + "]: remote port is for tcp proxies");
    if (m.SubDomain != tunnel->subdomain) {
      return refuse("proxy [" + m.ProxyName + "]: subdomain \"" + m.SubDomain + "\" was not assigned to this tunnel");
    }
    if (auto f = server.faults.Take(FaultKind::kProxyRefuse, m.ProxyName)) return refuse(f->text);
    p->subdomain = tunnel->subdomain;
    p->remote_addr = PublicURL(*tunnel, server.info);
    // Replaces any entry a former proxy left for this subdomain.
    server.http_routes[p->subdomain] = p;
  }
  server.by_tunnel[tunnel->id] = p;
  // Live() is true for the proxy from this point, so public requests start to reach it.
  proxies[p->name] = p;
  resp.RemoteAddr = p->remote_addr;
  LogInfo("proxy registered", {{"run_id", run_id}, {"proxy", p->name}, {"type", p->type},
                               {"remote_addr", p->remote_addr}});
  return resp;
}

void ClientSession::HandleCloseProxy(const msg::CloseProxy& m) {
  auto it = proxies.find(m.ProxyName);
  if (it == proxies.end()) {
    LogWarn("CloseProxy for an unknown proxy", {{"run_id", run_id}, {"proxy", m.ProxyName}});
    return;
  }
  it->second->Close();
  // The weak maps are left as they are, since Live() now fails for this proxy. Visitors already
  // queued keep it alive through their own pointer and can still be served.
  proxies.erase(it);
  LogInfo("proxy closed", {{"run_id", run_id}, {"proxy", m.ProxyName}});
}

// Hands a public connection to a ready stream or queues it, and returns without waiting. Both
// paths send one ReqWorkConn: in the first it refills the pool, in the second it fetches the
// stream for this visitor.
void ClientSession::AddVisitor(std::shared_ptr<Visitor> v) {
  if (auto stream = TakeReady()) {
    // Served at once from the pool; the replacement is asked for off this connection's path.
    v->taken = true;
    ConnPtr conn = stream;
    server.tasks.Spawn("work connection", [self = shared_from_this(), v, conn]() {
      return self->ServeVisitor(v, conn);
    }, [conn] { conn->Close(); });
    Send(msg::ReqWorkConn{});
    return;
  }
  visitors.push_back(v);
  v->timer.expires_after(kWorkConnTimeout);
  // The visitor owns the timer and the timer owns its handler, so a strong pointer here would be a
  // cycle.
  std::weak_ptr<Visitor> weak = v;
  // The handler copies the run ID and a weak server pointer instead of the session, which may be
  // gone by the time it runs.
  v->timer.async_wait([weak, run = run_id, owner = server.weak_from_this()](const boost::system::error_code& ec) {
    auto v = weak.lock();
    if (ec || !v || v->taken) return;
    v->taken = true;
    LogWarn("no work connection in time", {{"run_id", run}, {"proxy", v->proxy->name}});
    if (auto impl = owner.lock()) {
      // A timer handler cannot co_await, so the reply is sent from its own task, which keeps the
      // visitor alive meanwhile.
      impl->tasks.Spawn("refusal", [v]() -> asio::awaitable<void> {
        std::string text = "tunnel " + v->proxy->name + " did not answer";
        co_await v->Refuse(504, text);
      });
    }
  });
  Send(msg::ReqWorkConn{});
}

// Schedules an injected close. The delay is in seconds and may be fractional: 1.5 becomes 1500 ms.
void ClientSession::ArmCloseFault(const Fault& f) {
  auto timer = std::make_shared<asio::steady_timer>(server.io);
  timer->expires_after(std::chrono::milliseconds(static_cast<int64_t>(f.after * 1000)));
  // Destroying a timer cancels it, so the session keeps it until it fires; Teardown cancels those
  // still pending.
  fault_timers.push_back(timer);
  std::weak_ptr<ClientSession> weak = weak_from_this();
  bool whole = f.kind == FaultKind::kCloseSession;
  timer->async_wait([weak, whole](const boost::system::error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || s->closed) return;
    // Stored before anything is closed, so that Run and AcceptStreams report the fault and not the
    // broken read it causes.
    s->fault_reason = whole ? "fault: session closed" : "fault: control stream closed";
    LogInfo(whole ? "fault: closing the session" : "fault: closing the control stream", {{"run_id", s->run_id}});
    if (whole) {
      // Proxies go before the connection does, so a client that sees the end finds them gone.
      s->Teardown(s->fault_reason);
      s->tls->Close();
    } else {
      // Only the control stream is closed; Run tears the session down with the stored reason once
      // its read ends.
      s->control->Close();
    }
  });
}

void ClientSession::Teardown(const std::string& why) {
  if (closed) return;
  // Set first, so that Send and Live() already treat the session as gone during the steps below.
  closed = true;
  out_signal.cancel();
  for (auto& t : fault_timers) t->cancel();
  for (auto& [name, p] : proxies) p->Close();
  proxies.clear();
  // Waiting visitors get their answer now instead of at their timeout. The replies run as server
  // tasks, as Teardown itself cannot wait.
  for (auto& v : visitors) {
    if (v->taken) continue;
    v->taken = true;
    v->timer.cancel();
    server.tasks.Spawn("refusal", [v]() -> asio::awaitable<void> {
      std::string text = "tunnel " + v->proxy->name + " went offline";
      co_await v->Refuse(502, text);
    });
  }
  visitors.clear();
  // Ready work connections go with their session.
  for (auto& s : ready) s->Close();
  ready.clear();
  // The run ID may by now belong to another session, whose entry must stay, so the pointer is
  // checked too.
  if (auto it = server.sessions.find(run_id); it != server.sessions.end() && it->second.get() == this) {
    server.sessions.erase(it);
  }
  if (control) control->Close();
  mux->Close();
  if (!run_id.empty()) LogInfo("client session ended", {{"run_id", run_id}, {"reason", why}});
}

json::object ClientSession::Describe() const {
  json::array ps;
  for (const auto& [name, p] : proxies) {
    ps.push_back(json::object{{"name", p->name}, {"type", p->type}, {"tunnel_id", p->tunnel_id},
                              {"remote_addr", p->remote_addr}});
  }
  return json::object{{"run_id", run_id}, {"remote", remote}, {"proxies", ps},
                      {"ready_work_conns", ready.size()}};
}

}  // namespace

asio::awaitable<void> TunnelServer::Impl::AcceptTunnel() {
  for (;;) {
    auto [ec, sock] = co_await tunnel_acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Tells shutdown from a failed accept: Stop closes the acceptor and the loop ends, while any
    // other error just moves on to the next connection.
    if (!tunnel_acceptor->is_open()) co_return;
    if (ec) continue;
    auto self = shared_from_this();
    // A socket can only be moved; the shared_ptr makes the lambda copyable.
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    tasks.Spawn("tunnel connection", [self, s]() { return self->ServeClient(std::move(*s)); });
  }
}

// Takes a raw connection through the TLS handshake and the multiplexer, then stays in Run() until
// the control side is finished.
asio::awaitable<void> TunnelServer::Impl::ServeClient(tcp::socket sock) {
  auto self = shared_from_this();
  // The engine's own TLS connection (large reads, many records per send); the context is ours,
  // with the engine's cipher order applied in MakeServerTLS.
  auto made = kiv::NewTlsServerConn(kiv::TcpConn::Make(std::move(sock)), tls);
  if (!made) {
    LogWarn("tunnel connection failed", {{"error", made.error().Message()}});
    co_return;
  }
  ConnPtr conn = *made;
  LogInfo("tunnel connection", {{"remote", conn->RemoteAddr()}});
  // An empty read runs the handshake; the read deadline bounds it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kLoginTimeout);
  std::span<uint8_t> none;
  auto hs = co_await conn->ReadSome(none);
  conn->SetReadDeadline(std::nullopt);
  if (!hs) {
    std::string why = vorlo::Is(hs.error(), vorlo::ErrDeadlineExceeded) ? "TLS handshake timed out"
                                                                       : hs.error().Message();
    LogWarn("tunnel connection failed", {{"remote", conn->RemoteAddr()}, {"error", why}});
    conn->Close();
    co_return;
  }
  auto cfg = kiv::mux::DefaultConfig();
  cfg.max_stream_window_size = kiv::client::kTunnelStreamWindow;
  auto mux = kiv::mux::Session::Server(conn, cfg);
  if (!mux) {
    LogError("cannot start the multiplexer", {{"error", mux.error().Message()}});
    conn->Close();
    co_return;
  }
  auto session = std::make_shared<ClientSession>(*this, conn, *mux);
  co_await session->Run();
}

asio::awaitable<void> TunnelServer::Impl::AcceptVhost() {
  for (;;) {
    auto [ec, sock] = co_await vhost_acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!vhost_acceptor->is_open()) co_return;
    if (ec) continue;
    auto self = shared_from_this();
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    tasks.Spawn("vhost connection", [self, s]() { return self->ServeVhost(std::move(*s)); });
  }
}

// Reads the request head to find the tunnel by host name, then passes the connection to the
// session that has its proxy. The visitor is made before the checks because Refuse() needs it to
// answer.
asio::awaitable<void> TunnelServer::Impl::ServeVhost(tcp::socket sock) {
  auto self = shared_from_this();
  auto head = co_await ReadRequestHead(sock);
  auto v = std::make_shared<Visitor>(std::move(sock), io.get_executor());
  v->http = true;
  if (!head.ok) {
    LogInfo("vhost request", {{"host", head.host}, {"status", "400"}});
    std::string text = "malformed request head";
    co_await v->Refuse(400, text);
    co_return;
  }
  std::string sub = SubdomainOf(head.host, info.public_host);
  // The store says whether the tunnel exists and http_routes whether a client serves it. So an
  // unknown host gets 404, and a known tunnel whose client is away gets 502.
  const Tunnel* t = sub.empty() ? nullptr : store.FindTunnelBySubdomain(sub);
  std::shared_ptr<Proxy> proxy;
  if (auto it = http_routes.find(sub); !sub.empty() && it != http_routes.end()) proxy = it->second.lock();
  std::shared_ptr<ClientSession> session = proxy ? proxy->session.lock() : nullptr;
  if (t == nullptr) {
    LogInfo("vhost request", {{"host", head.host}, {"status", "404"}});
    std::string text = "no tunnel for host " + head.host;
    co_await v->Refuse(404, text);
    co_return;
  }
  if (!Live(proxy)) {
    LogInfo("vhost request", {{"host", head.host}, {"status", "502"}});
    std::string text = "tunnel " + t->name + " is offline";
    co_await v->Refuse(502, text);
    co_return;
  }
  boost::system::error_code ec;
  auto peer = v->sock.remote_endpoint(ec);
  auto local = v->sock.local_endpoint(ec);
  v->src_addr = peer.address().to_string();
  v->src_port = peer.port();
  v->dst_addr = local.address().to_string();
  v->dst_port = local.port();
  v->prefix = std::move(head.bytes);
  v->proxy = proxy;
  // session cannot be null here: Live() has just locked the same weak pointer, with no suspension
  // since it was read.
  session->AddVisitor(v);
}

TunnelServer::TunnelServer(asio::io_context& io, Store& store, FaultSet& faults,
                           const PublicInfo& info)
    : impl_(std::make_shared<Impl>(io, store, faults, info)) {}

TunnelServer::~TunnelServer() = default;

// Prepares TLS and both acceptors. It must succeed before Start, whose loops use the acceptors
// unchecked. On failure *error is set and the bound endpoints are left untouched.
bool TunnelServer::Listen(const std::string& tunnel_addr, const std::string& vhost_addr,
                          tcp::endpoint* tunnel_bound, tcp::endpoint* vhost_bound,
                          std::string* error) {
  std::string fingerprint;
  impl_->tls = MakeServerTLS(&fingerprint, error);
  if (!impl_->tls) return false;
  if (auto hp = kiv::SplitHostPortNumber(vhost_addr)) impl_->bind_host = hp->host;
  auto& t = impl_->tunnel_acceptor.emplace(impl_->io);
  auto& v = impl_->vhost_acceptor.emplace(impl_->io);
  if (!ListenOn(t, tunnel_addr, error) || !ListenOn(v, vhost_addr, error)) return false;
  *tunnel_bound = t.local_endpoint();
  *vhost_bound = v.local_endpoint();
  LogInfo("tunnel server certificate", {{"sha256", fingerprint}});
  return true;
}

void TunnelServer::Start() {
  // The tasks hold the state themselves, so it outlives this object for as long as an accept loop
  // runs.
  auto impl = impl_;
  impl->tasks.Spawn("tunnel accept", [impl]() { return impl->AcceptTunnel(); });
  impl->tasks.Spawn("vhost accept", [impl]() { return impl->AcceptVhost(); });
}

const kiv::io::TaskGroup& TunnelServer::Tasks() const { return impl_->tasks; }

// Acceptors close first so that no new connection comes in behind the sessions being ended.
void TunnelServer::Stop() {
  boost::system::error_code ec;
  if (impl_->tunnel_acceptor) impl_->tunnel_acceptor->close(ec);
  if (impl_->vhost_acceptor) impl_->vhost_acceptor->close(ec);
  // Teardown erases the session from the map, so the loop walks a copy, which also keeps the
  // sessions alive during the calls.
  auto sessions = impl_->sessions;
  for (auto& [id, s] : sessions) s->Teardown("service shutting down");
  impl_->tasks.Stop();
}

bool TunnelServer::IsOnline(const std::string& tunnel_id) const {
  auto it = impl_->by_tunnel.find(tunnel_id);
  return it != impl_->by_tunnel.end() && Live(it->second.lock());
}

// A close fault needs a logged-in session. If there are any, it is armed on all of them and not
// stored; otherwise it waits in faults until Run takes it at the next login.
void TunnelServer::FaultAdded(const Fault& f) {
  bool connection_fault = f.kind == FaultKind::kCloseControl || f.kind == FaultKind::kCloseSession;
  if (connection_fault && !impl_->sessions.empty()) {
    for (auto& [id, s] : impl_->sessions) s->ArmCloseFault(f);
    return;
  }
  impl_->faults.Add(f);
}

// Takes the tunnel's proxy out of service but leaves the client's session and its other proxies
// running.
void TunnelServer::TunnelDeleted(const std::string& tunnel_id) {
  auto it = impl_->by_tunnel.find(tunnel_id);
  if (it == impl_->by_tunnel.end()) return;
  auto p = it->second.lock();
  impl_->by_tunnel.erase(it);
  if (!Live(p)) return;
  auto s = p->session.lock();
  p->Close();
  // This makes Live() false, which also puts the http route out of use though its entry remains.
  // The local p keeps the proxy valid for the log line.
  s->proxies.erase(p->name);
  LogInfo("proxy closed: tunnel deleted", {{"run_id", s->run_id}, {"proxy", p->name}});
}

void TunnelServer::TokenRevoked(const std::string& token_id) {
  // Copied because Teardown changes the map. One token may have several sessions, so the loop does
  // not stop at the first match.
  auto sessions = impl_->sessions;
  for (auto& [id, s] : sessions) {
    if (s->token_id == token_id) s->Teardown("client token revoked");
  }
}

json::value TunnelServer::Describe() const {
  json::array a;
  for (const auto& [id, s] : impl_->sessions) a.push_back(s->Describe());
  return json::object{{"sessions", a}};
}

}  // namespace devservice
