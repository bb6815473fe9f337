/*
 * Runs a small HTTP endpoint on a loopback port that answers status queries and takes a stop
 * request, and can also probe a local address. The connections and the probe are coroutines on one
 * io thread and meet in the StatusBox: the probe writes reachability into it, and status answers
 * read it. Listen must succeed before Start, which launches the accept loop and the thread. Close
 * has that thread shut every open operation, then joins it, so no coroutine outlives the object.
 */
#include "vorlo/agent/control_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "base/json.h"
#include "kiv/io/task.h"
#include "kiv/net/addr.h"

namespace vorlo::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Applied to header and body separately, so each may reach 65536 bytes.
constexpr size_t kMaxRequestBytes = 64 * 1024;

// Equal length and equal bytes, looking at every byte whatever the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff: 'A' ^ 'C' is 0x02, and no later byte can clear it.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct ControlServer::Impl {
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  std::string secret;
  std::shared_ptr<StatusBox> box;
  // Called on the io thread, so it must not call Close, which would join the thread it runs on.
  std::function<void()> onStop;
  milliseconds headerTimeout;

  // Declared before the acceptor, tasks and timer, which are built on it and must be destroyed
  // before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Every coroutine of the endpoint; closeAll ends what they wait on, and the io thread returns
  // once all of them have ended.
  kiv::io::TaskGroup tasks{io.get_executor()};
  asio::steady_timer probeTimer{io};
  // Everything below is touched on the io thread only.
  std::set<beast::tcp_stream*> connections;
  // These sets point at objects inside coroutine frames. Each entry has to be erased before its
  // object dies, or closeAll would follow a dangling pointer.
  std::set<beast::tcp_stream*> probes;
  std::set<tcp::resolver*> resolvers;
  bool closing = false;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (closing || !acceptor.is_open()) co_return;
        continue;  // a connection that failed before we saw it
      }
      // A socket can only be moved; holding it through a shared_ptr keeps the lambda copyable.
      tasks.Spawn("control connection", [this, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
        return serveConnection(std::move(*s));
      });
    }
  }

  asio::awaitable<void> serveConnection(tcp::socket sock) {
    // A connection accepted just before closeAll may start after it, when nothing would close its
    // stream any more.
    if (closing) co_return;
    beast::tcp_stream stream(std::move(sock));
    connections.insert(&stream);
    // Kept across requests, because a read may bring in the first bytes of the next one.
    beast::flat_buffer buf;
    // One request per pass. An idle kept-alive connection runs into the time-out as well and ends.
    for (;;) {
      // The time-out covers the request header; our requests carry no body worth waiting for.
      stream.expires_after(headerTimeout);
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBytes);
      parser.header_limit(kMaxRequestBytes);
      auto [ec, n] =
          co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      Request req = parser.release();
      bool stopAfter = false;
      Response res = handle(req, &stopAfter);
      res.version(req.version());
      res.keep_alive(req.keep_alive() && !stopAfter);
      // Sets the length field from the body, so it must follow handle; a 401 with its empty body
      // gets length 0.
      res.prepare_payload();
      stream.expires_after(headerTimeout);
      // A failed write does not cancel a stop: onStop is called before wec is looked at.
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      // The stop takes effect once its answer is on its way, so the caller always gets it.
      if (stopAfter && onStop) onStop();
      if (wec || !res.keep_alive()) break;
    }
    connections.erase(&stream);
    beast::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
    stream.socket().close(ignore);
  }

  // Checks the secret before the target, so a request without it gets 401 for any path. A stop is
  // only noted in stopAfter; serveConnection carries it out after writing the answer.
  Response handle(const Request& req, bool* stopAfter) {
    Response res{http::status::ok, req.version()};
    const std::string_view auth = req[http::field::authorization];
    if (!sameSecret(auth, "Bearer " + secret)) {
      res.result(http::status::unauthorized);
      return res;
    }
    // Drops the query: "/status?x=1" is cut at index 7 and matches "/status".
    std::string_view target = req.target();
    if (const size_t q = target.find('?'); q != std::string_view::npos)
      target = target.substr(0, q);
    if (target == "/status") {
      if (req.method() != http::verb::get) {
        res.result(http::status::method_not_allowed);
        return res;
      }
      res.body() = json::Marshal(box->Get()).value_or("{}") + "\n";
      return res;
    }
    if (target == "/stop") {
      if (req.method() != http::verb::post) {
        res.result(http::status::method_not_allowed);
        return res;
      }
      res.body() = "{\"state\":\"stopping\"}\n";
      *stopAfter = true;
      return res;
    }
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
    return res;
  }

  // One probe: resolve, connect within the time-out, close at once.
  asio::awaitable<bool> probeOnce(std::string address, milliseconds timeout) {
    auto hp = kiv::SplitHostPort(address);
    // An address that cannot be split counts as unreachable.
    if (!hp) co_return false;
    tcp::resolver resolver(io);
    resolvers.insert(&resolver);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
    resolvers.erase(&resolver);
    // The resolve may have succeeded just before closeAll cancelled it, so closing is checked too;
    // a connect begun now would not be closed by it.
    if (rec || closing) co_return false;
    beast::tcp_stream stream(io);
    probes.insert(&stream);
    stream.expires_after(timeout);
    auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    probes.erase(&stream);
    beast::error_code ignore;
    stream.socket().close(ignore);
    co_return !cec;
  }

  // The period starts when a probe ends: with 3000 ms and a connect that times out after 1000 ms,
  // probes start about 4 seconds apart. There is one probeTimer, so run one probe per server; a
  // second loop setting it would cancel the first one's wait and end that loop.
  asio::awaitable<void> probe(std::string address, milliseconds period, milliseconds timeout) {
    while (!closing) {
      const bool reachable = co_await probeOnce(address, timeout);
      // Without this check, a wait begun after closeAll had cancelled the timer would hold up
      // Close for a whole period.
      if (closing) co_return;
      box->Update([reachable](Status& s) { s.local_reachable = reachable; });
      probeTimer.expires_after(period);
      auto [ec] = co_await probeTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Must run on the io thread. The aborted operations complete later through the io_context, not
  // inside close or cancel, so the sets do not change during these loops.
  void closeAll() {
    closing = true;
    beast::error_code ignore;
    acceptor.close(ignore);
    probeTimer.cancel();
    for (auto* c : connections) c->socket().close(ignore);
    for (auto* p : probes) p->socket().close(ignore);
    for (auto* r : resolvers) r->cancel();
  }
};

ControlServer::ControlServer(std::string secret, std::shared_ptr<StatusBox> box,
                             std::function<void()> onStop, milliseconds headerTimeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->secret = std::move(secret);
  impl_->box = std::move(box);
  impl_->onStop = std::move(onStop);
  impl_->headerTimeout = headerTimeout;
}

ControlServer::~ControlServer() { Close(); }

Result<std::string> ControlServer::Listen() {
  beast::error_code ec;
  // Port 0 lets the system pick a free port; the returned address carries the one chosen.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignore;
    acc.close(ignore);
    return Errorf("listen tcp 127.0.0.1:0: %s", ec.message());
  }
  return "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
}

void ControlServer::Start() {
  Impl* impl = impl_.get();
  // Spawned before the thread starts, since run returns at once when the io_context has no work.
  impl->tasks.Spawn("control endpoint", [impl] { return impl->accept(); });
  thread_ = std::thread([impl] { impl->io.run(); });
}

void ControlServer::StartProbe(const std::string& address, milliseconds period,
                               milliseconds connectTimeout) {
  Impl* impl = impl_.get();
  // The lambda holds its own copy of address, as the probe runs on after this call returns.
  impl->tasks.Spawn("local service probe", [impl, address, period, connectTimeout] {
    return impl->probe(address, period, connectTimeout);
  });
}

// May be called again, as the destructor does: once joined, or if Start never ran, only the
// acceptor is closed.
void ControlServer::Close() {
  if (thread_.joinable()) {
    Impl* impl = impl_.get();
    // Posted, not called directly, because the sets and closing belong to the io thread.
    asio::post(impl->io, [impl] { impl->closeAll(); });
    thread_.join();
  } else {
    beast::error_code ignore;
    impl_->acceptor.close(ignore);
  }
}

}  // namespace vorlo::agent
