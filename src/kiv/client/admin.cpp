/*
 * Answers HTTP requests on a single thread that runs the io_context. Listen binds the port, queues
 * the Accept task and starts the thread; Accept then spawns one Serve task per connection, and
 * Serve passes its requests one at a time to Handle. Handle redirects unclean paths, picks the
 * route, checks authorization and calls the matching Api method. The tasks and the thread share
 * ownership of Impl, so it can outlive the AdminServer, while the Service is held weakly and may
 * be gone when a request arrives.
 */
#include "kiv/client/admin.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/json.h"
#include "kiv/client/control.h"
#include "kiv/client/service.h"
#include "kiv/client/proxy/proxy.h"
#include "kiv/io/task.h"
#include "kiv/log/log.h"
#include "kiv/net/addr.h"

namespace kiv::client {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using vorlo::Error;

// The return type is deduced from the body, so this definition has to come before StatusJSON,
// which marshals the type.
constexpr auto ProxyStatusResp::JsonFields() {
  using vorlo::json::Field;
  return std::make_tuple(Field("name", &ProxyStatusResp::Name),
                         Field("type", &ProxyStatusResp::Type),
                         Field("status", &ProxyStatusResp::Status),
                         Field("err", &ProxyStatusResp::Err),
                         Field("local_addr", &ProxyStatusResp::LocalAddr),
                         Field("plugin", &ProxyStatusResp::Plugin),
                         Field("remote_addr", &ProxyStatusResp::RemoteAddr));
}

ProxyStatusResp NewProxyStatusResp(const proxy::WorkingStatus& status,
                                   const std::string& serverAddr) {
  ProxyStatusResp r;
  r.Name = status.Name;
  r.Type = status.Type;
  r.Status = status.Phase;
  r.Err = status.Err;
  if (status.Cfg) {
    const auto& base = status.Cfg->GetBaseConfig();
    // A local port of 0 leaves local_addr empty.
    if (base.LocalPort != 0) r.LocalAddr = proxy::LocalAddress(base);
  }
  // A proxy with an error shows no remote address.
  if (r.Err.empty()) {
    r.RemoteAddr = status.RemoteAddr;
    // For TCP the two texts are joined as they are, so the status must bring its own colon: "host"
    // and ":6000" give "host:6000".
    if (r.Type == config::ProxyTypeTCP) r.RemoteAddr = serverAddr + r.RemoteAddr;
  }
  return r;
}

std::string StatusJSON(const std::vector<proxy::WorkingStatus>& statuses,
                       const std::string& serverAddr) {
  StatusResp res;
  // A type gets its list when its first proxy turns up, so types without proxies do not appear in
  // the document.
  for (const auto& s : statuses) res[s.Type].push_back(NewProxyStatusResp(s, serverAddr));
  for (auto& [type, list] : res) {
    if (list.size() > 1) {
      std::sort(list.begin(), list.end(),
                [](const ProxyStatusResp& a, const ProxyStatusResp& b) { return a.Name < b.Name; });
    }
  }
  auto out = vorlo::json::Marshal(res);
  return out ? *out : "{}";
}

namespace {

std::string Gzip(std::string_view in) {
  z_stream zs{};
  // 31 is the largest window, 15, plus 16, which asks zlib for a gzip header and trailer instead
  // of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // deflateBound gives the most the output can take, so a single deflate call with Z_FINISH is
  // enough and no loop is needed. It needs the initialised stream; the string is cut to the real
  // length afterwards.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The text of a failed open of path, in the system's usual wording.
std::string OpenError(const std::string& path, bool write) {
  FILE* f = std::fopen(path.c_str(), write ? "wb" : "rb");
  // Saved at once, because later library calls may overwrite errno.
  int e = errno;
  if (f) {
    std::fclose(f);
    // An empty result means that the open succeeded; callers test for it.
    return "";
  }
  std::string why = std::strerror(e);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return "open " + path + ": " + why;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct AdminServer::Impl : std::enable_shared_from_this<AdminServer::Impl> {
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // Weak, so that the server does not keep the service alive; each use locks it and copes with
  // null.
  std::weak_ptr<Service> svc;
  std::string serverAddr;
  std::string cfgFile;
  HTTPAuthMiddleware auth;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  // Declared after io because it takes io's executor. Members are destroyed in reverse order, so
  // the tasks and the acceptor go before the context they depend on.
  io::TaskGroup tasks{io.get_executor()};

  asio::awaitable<void> Accept() {
    // Keeps Impl alive for as long as this coroutine is suspended.
    auto self = shared_from_this();
    while (true) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A closed listener or a cancelled wait ends the loop. Other errors concern a single
        // accept, so the loop goes on to the next one.
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
      // The stream is shared by both callables: the first serves it, and the second closes its
      // socket, which makes a pending read or write in Serve fail and so ends its loop.
      tasks.Spawn("admin connection", [self, s]() { return self->Serve(s); }, [s] {
        beast::error_code ignore;
        s->socket().close(ignore);
      });
    }
  }

  // Closes the listener and every connection; the tasks then end and the io_context runs out
  // of work. Runs on the server's thread.
  void Shutdown() {
    boost::system::error_code ec;
    // Closing the listener makes the pending async_accept fail, which is how Accept gets to its
    // exit.
    if (acceptor) acceptor->close(ec);
    tasks.Stop();
  }

  asio::awaitable<void> Serve(std::shared_ptr<beast::tcp_stream> s) {
    auto self = shared_from_this();
    beast::tcp_stream& stream = *s;
    // Lives across requests because a read may take in bytes of the next request, which the next
    // pass has to find here.
    beast::flat_buffer buf;
    while (true) {
      // The limit covers waiting for a request as well as reading it, so an idle kept-alive
      // connection ends after 60 seconds. It is set afresh before the write, so time spent in
      // Handle does not count against the response.
      stream.expires_after(std::chrono::seconds(60));
      Request req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      Response res = co_await Handle(req);
      // The version goes first because the keep-alive header depends on it: HTTP/1.1 stays open by
      // default, HTTP/1.0 does not. prepare_payload sets the content length, so the body must be
      // final by then.
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      stream.expires_after(std::chrono::seconds(60));
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
  }

  static Response Text(http::status st, std::string body) {
    // 11 stands for HTTP/1.1; Serve replaces it with the version of the request.
    Response r{st, 11};
    if (!body.empty()) r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body);
    return r;
  }

  enum class Route { kNone, kHealthz, kReload, kStop, kStatus, kGetConfig, kPutConfig, kFavicon,
                     kStatic, kRoot };

  // The route for path and method; kNone with *pathKnown telling 405 from 404.
  static Route Match(const std::string& path, http::verb m, bool* pathKnown) {
    *pathKnown = true;
    // This path and "/" take any method. Elsewhere a wrong method gives kNone with a known path:
    // POST to /api/status is answered 405, while an unlisted path gets 404.
    if (path == "/healthz") return Route::kHealthz;
    if (path == "/api/reload") return m == http::verb::get ? Route::kReload : Route::kNone;
    if (path == "/api/stop") return m == http::verb::post ? Route::kStop : Route::kNone;
    if (path == "/api/status") return m == http::verb::get ? Route::kStatus : Route::kNone;
    if (path == "/api/config") {
      if (m == http::verb::get) return Route::kGetConfig;
      if (m == http::verb::put) return Route::kPutConfig;
      return Route::kNone;
    }
    if (path == "/favicon.ico") return m == http::verb::get ? Route::kFavicon : Route::kNone;
    if (path.starts_with("/static/")) return m == http::verb::get ? Route::kStatic : Route::kNone;
    if (path == "/") return Route::kRoot;
    *pathKnown = false;
    return Route::kNone;
  }

  asio::awaitable<Response> Handle(const Request& req) {
    std::string target(req.target());
    std::string path = target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    std::string clean = CleanPath(path);
    // Redirecting before the match means that routes only ever see clean paths. The query is
    // carried over, and no authorization is needed to get this answer.
    if (clean != path) {
      Response r{http::status::moved_permanently, 11};
      r.set(http::field::location, query.empty() ? clean : clean + "?" + query);
      co_return r;
    }
    bool known = false;
    Route route = Match(path, req.method(), &known);
    if (route == Route::kNone) {
      if (known) co_return Response{http::status::method_not_allowed, 11};
      Response r = Text(http::status::not_found, "404 page not found\n");
      r.set("X-Content-Type-Options", "nosniff");
      co_return r;
    }
    // Answered ahead of the authorization check, so a health probe needs no credentials.
    if (route == Route::kHealthz) co_return Response{http::status::ok, 11};

    if (!auth.Check(std::string(req[http::field::authorization]))) {
      // The delay slows down repeated guesses. It suspends only this connection's coroutine, so
      // the thread goes on serving the others.
      asio::steady_timer t(io, auth.authFailDelay);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      Response r = Text(http::status::unauthorized, "Unauthorized\n");
      r.set(http::field::www_authenticate, "Basic realm=\"Restricted\"");
      co_return r;
    }

    // The Api methods are plain calls, not coroutines, so other connections wait on this thread
    // until one returns.
    switch (route) {
      case Route::kStatus: co_return ApiStatus();
      case Route::kStop: co_return ApiStop();
      case Route::kReload: co_return ApiReload();
      case Route::kGetConfig: co_return ApiGetConfig();
      case Route::kPutConfig: co_return ApiPutConfig(req);
      case Route::kRoot: {
        Response r{http::status::moved_permanently, 11};
        r.set(http::field::location, "/static/");
        co_return r;
      }
      case Route::kStatic: {
        // No web assets are built in: every file is missing.
        Response r = Text(http::status::not_found, "404 page not found\n");
        r.set("X-Content-Type-Options", "nosniff");
        if (std::string(req[http::field::accept_encoding]).find("gzip") != std::string::npos) {
          // Compressed here, before Serve computes the content length, so that the length counts
          // the compressed bytes.
          r.body() = Gzip(r.body());
          r.set(http::field::content_encoding, "gzip");
          r.set(http::field::vary, "Accept-Encoding");
        }
        co_return r;
      }
      // Only kFavicon gets this far, since kNone and kHealthz have returned above.
      default: {
        Response r = Text(http::status::not_found, "404 page not found\n");
        r.set("X-Content-Type-Options", "nosniff");
        co_return r;
      }
    }
  }

  Response ApiStatus() {
    log::Infof("Http request [/api/status]");
    std::vector<proxy::WorkingStatus> statuses;
    if (auto s = svc.lock()) {
      // Without a service or a controller the list stays empty, and the request still succeeds
      // with a document that has no proxies.
      if (auto ctl = s->GetController()) statuses = ctl->Manager()->GetAllProxyStatus();
    }
    std::string body = StatusJSON(statuses, serverAddr);
    log::Infof("Http response [/api/status]");
    return Text(http::status::ok, std::move(body));
  }

  Response ApiStop() {
    log::Infof("api request [/api/stop]");
    // Called before Serve writes the response. If the service is already gone there is nothing to
    // stop, and the answer is still 200.
    if (auto s = svc.lock()) s->GracefulClose(std::chrono::milliseconds(100));
    log::Infof("api response [/api/stop], code [%d]", 200);
    return Response{http::status::ok, 11};
  }

  Response ApiReload() {
    log::Infof("api request [/api/reload]");
    int code = 200;
    std::string body;
    // A file that cannot be opened is reported with its own reason; otherwise the fixed text is
    // used. Both end in status 400.
    std::string err = OpenError(cfgFile, false);
    if (err.empty()) err = "reload from a configuration file is not supported";
    log::Warnf("reload kivc proxy config error: %s", err);
    code = 400;
    body = err;
    log::Infof("api response [/api/reload], code [%d]", code);
    return Text(http::status(code), body);
  }

  Response ApiGetConfig() {
    log::Infof("Http get request [/api/config]");
    std::string body = "kivc has no config file path";
    log::Warnf("%s", body);
    log::Infof("Http get response [/api/config], code [%d]", 400);
    return Text(http::status::bad_request, body);
  }

  Response ApiPutConfig(const Request& req) {
    log::Infof("Http put request [/api/config]");
    int code;
    std::string body;
    // The empty body is refused before OpenError is called, so such a request never opens the file
    // for writing.
    if (req.body().empty()) {
      code = 400;
      body = "body can't be empty";
    } else {
      std::string err = OpenError(cfgFile, true);
      if (err.empty()) err = "writing the configuration file is not supported";
      code = 500;
      body = vorlo::Sprintf("write content to kivc config file error: %v", err);
    }
    log::Warnf("%s", body);
    log::Infof("Http put response [/api/config], code [%d]", code);
    return Text(http::status(code), body);
  }
};

AdminServer::AdminServer(std::weak_ptr<Service> svc, const config::ClientCommonConfig& cfg,
                         std::string cfgFile)
    : impl_(std::make_shared<Impl>()) {
  // These fields are filled in before Listen starts the thread, so the thread can read them
  // without a lock.
  impl_->svc = std::move(svc);
  impl_->serverAddr = cfg.ServerAddr;
  impl_->cfgFile = std::move(cfgFile);
  impl_->auth.user = cfg.WebServer.User;
  impl_->auth.passwd = cfg.WebServer.Password;
}

AdminServer::~AdminServer() {
  // No thread means that Listen was not called or failed, so nothing is running that would need a
  // shutdown.
  if (!thread_.joinable()) return;
  // The server's thread closes the listener and the connections; its tasks end, its
  // io_context runs out of work and the thread ends.
  auto impl = impl_;
  // Posted rather than called, because the server's thread uses the acceptor and the tasks without
  // locks. The captured pointer keeps Impl alive until the handler has run.
  asio::post(impl->io, [impl] { impl->Shutdown(); });
  // The last owner of the service may let go of it inside a request on the server's own
  // thread; that thread then ends by itself (it shares ownership of what it uses).
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; join would throw here.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Error AdminServer::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  // An address without a host, such as ":7400", listens on all IPv4 interfaces.
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  auto results = resolver.resolve(host, hp->port, ec);
  if (ec || results.empty()) {
    return vorlo::Errorf("listen tcp %s: %s", address, ec ? ec.message() : "no address");
  }
  // Only the first resolved address is bound, even if the name has several.
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acc(impl_->io);
  acc.open(ep.protocol(), ec);
  // Has to be set before bind to have an effect; it lets a restarted server take a port that still
  // has old connections in TIME_WAIT. Each step runs only if the ones before it succeeded, so ec
  // keeps the first error.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vorlo::Errorf("listen tcp %s: bind: %s", address, ec.message());
  // Read back from the socket, so that a requested port 0 yields the port the system picked.
  port_ = acc.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acc));
  auto impl = impl_;
  // Queued before the thread starts, because run returns at once when the io_context has no work,
  // and the server would end before accepting anything.
  impl->tasks.Spawn("admin accept", [impl]() { return impl->Accept(); });
  thread_ = std::thread([impl] { impl->io.run(); });
  return Error();
}

}  // namespace kiv::client
