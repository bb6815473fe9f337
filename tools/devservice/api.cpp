/*
 * Answers a JSON API over HTTP for development: sign-in, tunnels, client tokens, the tunnel
 * handshake, device logins, one-time codes and injected faults. Listen must bind the acceptor
 * before Start spawns Accept, which spawns one Serve per connection. Serve reads a request,
 * Dispatch picks the handler by path and method, and the handler's Reply is written back on the
 * same connection. The handlers share the store and the fault set by reference and tell the tunnel
 * server about changes through hooks. They do not suspend, so a handler finishes its work on the
 * store before its coroutine gives up the thread.
 */
#include "api.h"

#include <array>
#include <chrono>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "kiv/io/task.h"

namespace devservice {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using vorlo::Result;

namespace {

// A larger body is answered with 413 and ends the connection.
constexpr size_t kBodyLimit = 64 * 1024;
constexpr const char* kSessionCookie = "vorlo_session";

using Request = http::request<http::string_body>;

// What a handler returns; Serve alone turns it into an HTTP response. JSON fills the first two
// fields and leaves the rest at these defaults.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Serve waits this long before it writes, so the handler has already done its work when the
  // delay starts.
  double delay = 0;  // seconds to hold the answer (injected fault)
};

Reply JSON(unsigned status, const json::value& v) { return Reply{status, json::serialize(v)}; }
Reply Err(unsigned status, const std::string& msg) {
  return JSON(status, json::object{{"error", msg}});
}
// The empty content type makes Serve leave the header out, as there is no body to describe.
Reply NoContent() { return Reply{204, "", ""}; }

// A request refused by a check: the answer's status travels with the error.
struct RefusalStatus {
  unsigned status;
};
// Lets helpers that return a Result choose the HTTP status without building a Reply; Refused takes
// the status out again.
vorlo::Error Refusal(unsigned status, std::string message) {
  return vorlo::Error::Typed(std::move(message), RefusalStatus{status});
}
Reply Refused(const vorlo::Error& e) {
  // An error that carries no status counts as a bad request.
  const auto* s = e.As<RefusalStatus>();
  return Err(s ? s->status : 400, e.Message());
}

// Capital letters and the digits 2 to 7 only. Lower case, 0, 1, 8, 9 and '=' padding are refused,
// so one secret has one spelling and one hash.
bool Base32Secret(const std::string& s) {
  if (s.size() != 52) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// The serializer adds the quotes and escapes what is inside, so a key such as a"b appears as
// "a\"b" in a message and cannot break it up.
std::string QuoteText(const std::string& s) { return json::serialize(json::value(s)); }

// A JSON request body checked against the fields an endpoint knows. With `ordered`, the fields
// must come in the given order (the client writes them so).
struct Body {
  // ParseBody has already refused names the endpoint does not know; the types of the values are
  // not checked until a member is read.
  json::object obj;

  // The string member, or nullopt when absent; refused when present but not a string.
  Result<std::optional<std::string>> Str(const char* key) const {
    auto* v = obj.if_contains(key);
    // A JSON null counts as absent.
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Refusal(400, std::string("field \"") + key + "\" must be a string");
    return std::optional<std::string>(std::string(v->as_string()));
  }
  // A required non-empty string member.
  Result<std::string> Need(const char* key) const {
    auto s = Str(key);
    if (!s) return s.error();
    if (!*s || (*s)->empty()) return Refusal(400, std::string("field \"") + key + "\" is required");
    return **s;
  }
  // Required non-empty string members, checked in the order given.
  template <size_t N>
  Result<std::array<std::string, N>> NeedAll(const char* const (&keys)[N]) const {
    // N comes from the braced list of keys, so the caller can unpack the array into exactly as
    // many names. The first key that fails decides the answer.
    std::array<std::string, N> out;
    for (size_t i = 0; i < N; i++) {
      auto v = Need(keys[i]);
      if (!v) return v.error();
      out[i] = std::move(*v);
    }
    return out;
  }
};

// The checks go from the outside in: media type (415), JSON syntax, object, then the field names
// (400 each). Required fields are not checked here; the handlers do that through Need and NeedAll.
Result<Body> ParseBody(const Request& req, std::initializer_list<const char*> fields,
                       bool ordered) {
  std::string ct(req[http::field::content_type]);
  // Cuts off parameters: "application/json; charset=utf-8" leaves "application/json". Without a
  // semicolon find returns npos and the whole value stays. A missing header gives an empty string
  // and so 415.
  std::string media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media != "application/json") {
    return Refusal(415, "Content-Type must be application/json");
  }
  boost::system::error_code ec;
  // The error code form reports bad syntax without throwing. An empty body is a syntax error too.
  json::value v = json::parse(req.body(), ec);
  if (ec) {
    return Refusal(400, "invalid JSON body: " + ec.message());
  }
  if (!v.is_object()) {
    return Refusal(400, "JSON body must be an object");
  }
  std::vector<std::string> known(fields.begin(), fields.end());
  // Position in the known list of the field seen last; it means nothing until last_key is set.
  size_t last = 0;
  std::string last_key;
  for (const auto& kv : v.as_object()) {
    std::string key(kv.key());
    size_t idx = std::find(known.begin(), known.end(), key) - known.begin();
    if (idx == known.size()) {
      return Refusal(400, "unknown field " + QuoteText(key));
    }
    // Works because a Boost.JSON object is walked in the order its members were inserted. With
    // type, name, subdomain, local_addr, a body with name (1) before type (0) is refused because 0
    // <= 1. Leaving fields out is fine: type (0) and then local_addr (3) passes.
    if (ordered && !last_key.empty() && idx <= last) {
      return Refusal(400, "field " + QuoteText(key) + " must come before " + QuoteText(last_key));
    }
    last = idx;
    last_key = key;
  }
  return Body{std::move(v.as_object())};
}

// Walks the header piece by piece and returns the first cookie of that name. An absent cookie and
// an empty one both give "", which the callers treat as not signed in.
std::string CookieValue(const Request& req, std::string_view name) {
  std::string_view header = req[http::field::cookie];
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // The rest is taken before the piece is examined, so every round shortens the header and the
    // loop ends.
    header = semi == std::string_view::npos ? "" : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return std::string(part.substr(eq + 1));
    }
  }
  return "";
}

// The length is counted in bytes. "web-1.local" passes; "my web" does not, because of the space.
bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string PublicURL(const Tunnel& t, const PublicInfo& info) {
  if (t.type == "http") {
    std::string url = "http://" + t.subdomain + "." + info.public_host;
    if (info.vhost_port != 80) url += ":" + std::to_string(info.vhost_port);
    return url;
  }
  return "tcp://" + kiv::JoinHostPort(info.public_host, static_cast<uint16_t>(t.remote_port));
}

// Keeps references to the context, the store, the faults and the public info, so all four must
// outlive the server. The hooks are its own copy, and each of them may be unset.
struct ApiServer::Impl {
  asio::io_context& io;
  Store& store;
  FaultSet& faults;
  const PublicInfo& info;
  TunnelServerHooks hooks;
  // Empty until Listen has been called.
  std::optional<tcp::acceptor> acceptor;
  // Runs the accept loop and every connection. As the last data member it is destroyed first,
  // while the acceptor and the references its coroutines use still exist.
  kiv::io::TaskGroup tasks;

  Impl(asio::io_context& i, Store& s, FaultSet& f, const PublicInfo& p, TunnelServerHooks h)
      : io(i), store(s), faults(f), info(p), hooks(std::move(h)), tasks(i.get_executor(), ReportTaskFailure) {}

  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<beast::tcp_stream> s);
  Reply Dispatch(const Request& req);

  // Null when the cookie is missing or when the store has no user for it. The user belongs to the
  // store.
  const User* SignedIn(const Request& req) {
    std::string v = CookieValue(req, kSessionCookie);
    return v.empty() ? nullptr : store.SessionUser(v);
  }

  // The tunnel limit and the number in use are sent as strings, so a limit of 5 appears as "5".
  json::object MeJSON(const User& u) {
    return json::object{{"id", u.id},
                        {"email", u.email},
                        {"role", "user"},
                        {"plan", "dev"},
                        {"plan_name", "Developer"},
                        {"tunnel_limit", std::to_string(store.opts().tunnel_limit)},
                        {"tunnel_used", std::to_string(store.TunnelCount(u.id))}};
  }

  json::object TunnelJSON(const Tunnel& t) {
    // Without the hook a tunnel counts as offline.
    bool online = hooks.is_online && hooks.is_online(t.id);
    // A tcp tunnel is reached on its own remote port, an http tunnel on the shared one. The expiry
    // is worked out for each answer as the creation time plus 24 * 365 = 8760 hours, or 365 days.
    json::object o{{"id", t.id},
                   {"name", t.name},
                   {"type", t.type},
                   {"subdomain", t.subdomain},
                   {"remote_port", t.remote_port},
                   {"public_port", t.type == "tcp" ? t.remote_port : info.vhost_port},
                   {"local_addr", t.local_addr},
                   {"status", online ? "online" : "offline"},
                   {"lease_status", "active"},
                   {"expires_at", FormatTime(t.created_at + std::chrono::hours(24 * 365))},
                   {"release_after", nullptr},
                   {"suspended_at", nullptr},
                   {"released_at", nullptr},
                   {"runnable", true},
                   {"public_url", PublicURL(t, info)},
                   {"created_at", FormatTime(t.created_at)}};
    return o;
  }

  // The token must have an expiry, since it is dereferenced here; both callers create theirs with
  // one. The secret is passed separately because the store hands it out beside the token record.
  json::object ProfileJSON(const std::string& secret, const ClientToken& t) {
    return json::object{{"token", secret},
                        {"token_id", t.id},
                        {"tunnel_id", t.tunnel_id},
                        {"expires_at", FormatTime(*t.expires_at)}};
  }

  Reply Login(const Request& req);
  Reply Me(const Request& req);
  Reply Logout(const Request& req);
  Reply ListTunnels(const Request& req);
  Reply CreateTunnel(const Request& req);
  Reply DeleteTunnel(const Request& req, const std::string& id);
  Reply CreateToken(const Request& req);
  Reply DeleteToken(const Request& req, const std::string& id);
  Reply Verification(const Request& req);
  Reply Updates(const Request& req);
  Reply Handshake(const Request& req);
  Reply DeviceStart(const Request& req);
  Reply DevicePoll(const Request& req);
  Reply Redeem(const Request& req);
  Reply DevApprove(const Request& req, bool approve);
  Reply DevCode(const Request& req);
  Reply DevFaults(const Request& req);
  Reply DevicePage(const Request& req);
};

// Looks the path up in the table first, so an unknown path gives 404 and a known path with the
// wrong method gives 405. A new endpoint needs a table row and a branch below; a row alone would
// end in the last 404.
Reply ApiServer::Impl::Dispatch(const Request& req) {
  std::string target(req.target());
  // Routes are matched without the query, so "/device?user_code=X" finds "/device". The handler
  // can still read the query from the request.
  std::string path = target.substr(0, target.find('?'));
  auto method = req.method();
  using V = http::verb;

  struct Route {
    const char* path;
    // Set for paths that end in an ID.
    bool prefix;
    std::vector<V> methods;
  };
  // Built once, on the first request. The first row that matches wins.
  static const std::vector<Route> routes = {
      {"/api/auth/login", false, {V::post}},
      {"/api/auth/me", false, {V::get}},
      {"/api/auth/logout", false, {V::post}},
      {"/api/tunnels", false, {V::get, V::post}},
      {"/api/tunnels/", true, {V::delete_}},
      {"/api/client-tokens", false, {V::post}},
      {"/api/client-tokens/", true, {V::delete_}},
      {"/api/verification", false, {V::get}},
      {"/api/client/updates", false, {V::get}},
      {"/api/client/handshake", false, {V::post}},
      {"/api/agent/device/start", false, {V::post}},
      {"/api/agent/device/poll", false, {V::post}},
      {"/api/agent/redeem", false, {V::post}},
      {"/device", false, {V::get}},
      {"/dev/device/approve", false, {V::post}},
      {"/dev/device/deny", false, {V::post}},
      {"/dev/codes", false, {V::post}},
      {"/dev/faults", false, {V::get, V::post, V::delete_}},
      {"/dev/tunnel-server", false, {V::get}},
  };
  const Route* route = nullptr;
  for (const auto& r : routes) {
    // A prefix needs at least one more character: "/api/tunnels/abc" matches, while
    // "/api/tunnels/" alone matches no row and gives 404.
    if (r.prefix ? (path.size() > std::strlen(r.path) && path.rfind(r.path, 0) == 0)
                 : path == r.path) {
      route = &r;
      break;
    }
  }
  if (route == nullptr) return Err(404, "not found");
  if (std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end()) {
    Reply r = Err(405, "method not allowed");
    std::string allow;
    // For a PUT to /api/tunnels the header reads "GET, POST".
    for (V m : route->methods) allow += (allow.empty() ? "" : ", ") + std::string(http::to_string(m));
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  // This is the path of the row, not of the request, so a prefix route compares equal whatever ID
  // follows. Its length then tells where the ID starts.
  std::string rp = route->path;
  if (rp == "/api/auth/login") return Login(req);
  if (rp == "/api/auth/me") return Me(req);
  if (rp == "/api/auth/logout") return Logout(req);
  // The table lets only GET and POST through, so anything but GET is a POST.
  if (rp == "/api/tunnels") return method == V::get ? ListTunnels(req) : CreateTunnel(req);
  if (rp == "/api/tunnels/") return DeleteTunnel(req, path.substr(rp.size()));
  if (rp == "/api/client-tokens") return CreateToken(req);
  if (rp == "/api/client-tokens/") return DeleteToken(req, path.substr(rp.size()));
  if (rp == "/api/verification") return Verification(req);
  if (rp == "/api/client/updates") return Updates(req);
  if (rp == "/api/client/handshake") return Handshake(req);
  if (rp == "/api/agent/device/start") return DeviceStart(req);
  if (rp == "/api/agent/device/poll") return DevicePoll(req);
  if (rp == "/api/agent/redeem") return Redeem(req);
  if (rp == "/device") return DevicePage(req);
  if (rp == "/dev/device/approve") return DevApprove(req, true);
  if (rp == "/dev/device/deny") return DevApprove(req, false);
  if (rp == "/dev/codes") return DevCode(req);
  if (rp == "/dev/faults") return DevFaults(req);
  if (rp == "/dev/tunnel-server") {
    // Without the hook the answer is an empty object.
    return JSON(200, hooks.describe ? hooks.describe() : json::value(json::object{}));
  }
  return Err(404, "not found");
}

// An empty email or password is refused with 400 before the store is asked. A failed check gives
// one message for both fields and does not say which was wrong.
Reply ApiServer::Impl::Login(const Request& req) {
  auto body = ParseBody(req, {"email", "password"}, true);
  if (!body) return Refused(body.error());
  auto fields = body->NeedAll({"email", "password"});
  if (!fields) return Refused(fields.error());
  const auto& [email, password] = *fields;
  const User* u = store.CheckPassword(email, password);
  if (u == nullptr) return Err(401, "invalid email or password");
  std::string cookie = store.NewSession(u->id);
  Reply r = JSON(200, MeJSON(*u));
  // Max-Age takes the store's session lifetime, so the browser drops the cookie about when the
  // session runs out. HttpOnly keeps it from page scripts.
  r.headers.emplace_back("Set-Cookie",
                         std::string(kSessionCookie) + "=" + cookie + "; Path=/; Max-Age=" +
                             std::to_string(store.opts().session_ttl_seconds) +
                             "; HttpOnly; SameSite=Lax");
  LogInfo("signed in", {{"user", u->email}});
  return r;
}

Reply ApiServer::Impl::Me(const Request& req) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  return JSON(200, MeJSON(*u));
}

// Reads the cookie itself instead of calling SignedIn, because ending a session takes the cookie
// value and not the user.
Reply ApiServer::Impl::Logout(const Request& req) {
  std::string v = CookieValue(req, kSessionCookie);
  if (v.empty() || !store.EndSession(v)) return Err(401, "not signed in");
  Reply r = NoContent();
  // An empty value with Max-Age=0 makes the browser delete its cookie.
  r.headers.emplace_back("Set-Cookie",
                         std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  return r;
}

Reply ApiServer::Impl::ListTunnels(const Request& req) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  json::array a;
  // A user without tunnels gets an empty array, not an error.
  for (const Tunnel* t : store.TunnelsOf(u->id)) a.push_back(TunnelJSON(*t));
  return JSON(200, a);
}

// The sign-in is checked before the body, so a stranger gets 401 even for a malformed request. All
// fields are read and type-checked first and their values judged afterwards; the store is called
// only when everything has passed.
Reply ApiServer::Impl::CreateTunnel(const Request& req) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  auto body = ParseBody(req, {"type", "name", "subdomain", "local_addr"}, true);
  if (!body) return Refused(body.error());
  auto type_r = body->Need("type");
  if (!type_r) return Refused(type_r.error());
  // Refers into the Result above, which lives until the handler returns; the same holds for the
  // other fields.
  const std::string& type = *type_r;
  auto name_r = body->Str("name");
  if (!name_r) return Refused(name_r.error());
  const auto& name = *name_r;
  auto sub_r = body->Str("subdomain");
  if (!sub_r) return Refused(sub_r.error());
  const auto& sub = *sub_r;
  auto local_r = body->Need("local_addr");
  if (!local_r) return Refused(local_r.error());
  const std::string& local = *local_r;
  // The comparison is exact, so "HTTP" is refused here.
  if (type != "tcp" && type != "http") return Err(400, "type must be tcp or http");
  // The client leaves empty optional fields out; an empty one present is a client fault.
  if (name && !ValidName(*name)) {
    return Err(400, "name must be 1 to 64 letters, digits, '-', '_' or '.' (omit it when empty)");
  }
  // Tests for presence, not content: even an empty subdomain is refused with a tcp tunnel.
  if (sub && type != "http") return Err(400, "subdomain is for http tunnels only");
  if (sub && !ValidSubdomain(*sub)) {
    return Err(400, "subdomain must be a lower-case DNS label (omit it when empty)");
  }
  if (!kiv::SplitHostPortNumber(local)) return Err(400, "local_addr must be host:port");
  // Filled in by the store when it returns no tunnel, so the store chooses the status of its own
  // refusals.
  int status = 0;
  std::string message;
  // A name or subdomain left out is passed on as an empty string.
  const Tunnel* t = store.CreateTunnel(u->id, type, name.value_or(""), sub.value_or(""), local,
                                       &status, &message);
  if (t == nullptr) return Err(static_cast<unsigned>(status), message);
  LogInfo("tunnel created", {{"id", t->id}, {"type", t->type}, {"name", t->name}});
  return JSON(201, TunnelJSON(*t));
}

Reply ApiServer::Impl::DeleteTunnel(const Request& req, const std::string& id) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  // The store gets the user's ID with the tunnel's, and any refusal is answered as not found.
  if (!store.DeleteTunnel(u->id, id)) return Err(404, "tunnel not found");
  LogInfo("tunnel deleted", {{"id", id}});
  // Called once the store has deleted the tunnel, so a hook that looks the ID up again does not
  // act on the old entry.
  if (hooks.tunnel_deleted) hooks.tunnel_deleted(id);
  return NoContent();
}

Reply ApiServer::Impl::CreateToken(const Request& req) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  auto body = ParseBody(req, {"label"}, true);
  if (!body) return Refused(body.error());
  auto label_r = body->Str("label");
  if (!label_r) return Refused(label_r.error());
  const auto& label = *label_r;
  // The label must be present but may be empty, hence Str and this check instead of Need.
  if (!label) return Err(400, "field \"label\" is required");
  if (label->size() > 128) return Err(400, "label is longer than 128 bytes");
  std::string secret;
  // Passes no tunnel and no expiry, unlike the tokens made in DevicePoll and Redeem, which get
  // both. The secret comes back through the last argument and goes out in this answer.
  const ClientToken* t = store.CreateToken(u->id, *label, "", std::nullopt, &secret);
  LogInfo("client token created", {{"id", t->id}, {"label", t->label}});
  return JSON(201, json::object{{"id", t->id},
                                {"label", t->label},
                                {"token", secret},
                                {"created_at", FormatTime(t->created_at)}});
}

Reply ApiServer::Impl::DeleteToken(const Request& req, const std::string& id) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  if (!store.DeleteToken(u->id, id)) return Err(404, "client token not found");
  LogInfo("client token revoked", {{"id", id}});
  // Runs only after a successful deletion, so an ID that is not the user's cannot trigger the
  // hook.
  if (hooks.token_revoked) hooks.token_revoked(id);
  return NoContent();
}

// The same fixed answer for every signed-in user; only the certify URL depends on the
// configuration.
Reply ApiServer::Impl::Verification(const Request& req) {
  const User* u = SignedIn(req);
  if (u == nullptr) return Err(401, "not signed in");
  return JSON(200, json::object{{"status", "unverified"},
                                {"provider", ""},
                                {"id_number_masked", ""},
                                {"real_name_masked", ""},
                                {"mobile_masked", ""},
                                {"providers", json::array{"dev"}},
                                {"has_paid_order", false},
                                {"certify_url", info.api_base + "/device"},
                                {"verified_at", ""}});
}

// The checksum is the hash of the text "vorlo " plus the version, not of a file. It stays the same
// for one version and changes with the next.
Reply ApiServer::Impl::Updates(const Request&) {
  const std::string& v = store.opts().release_version;
  std::string base = info.api_base + "/downloads/" + v + "/";
  return JSON(200, json::object{
                       {"version", v},
                       {"notes", "Development build."},
                       {"published_at", "2026-01-01T00:00:00Z"},
                       {"platforms",
                        json::object{{"windows-amd64",
                                      json::object{{"url", base + "vorlo-windows-amd64.exe"},
                                                   {"sha256", Sha256Hex("vorlo " + v)}}}}}});
}

// Identifies the caller by a bearer token instead of the session cookie. Every requested tunnel is
// checked before the grant is issued, so one bad ID refuses the whole request and leaves no grant
// behind.
Reply ApiServer::Impl::Handshake(const Request& req) {
  std::string auth(req[http::field::authorization]);
  // "Bearer " has 7 characters, so a header of exactly that length carries no token.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
    return Err(401, "missing bearer client token");
  }
  const ClientToken* tok = store.FindToken(auth.substr(7));
  if (tok == nullptr) return Err(401, "invalid or expired client token");
  auto body = ParseBody(req, {"tunnels"}, true);
  if (!body) return Refused(body.error());
  // Read straight from the object because Body offers only string members. Absent, null and an
  // empty array get the same answer.
  auto* list = body->obj.if_contains("tunnels");
  if (list == nullptr || list->is_null()) return Err(400, "no tunnels requested");
  if (!list->is_array()) return Err(400, "field \"tunnels\" must be an array of tunnel IDs");
  if (list->as_array().empty()) return Err(400, "no tunnels requested");
  std::vector<const Tunnel*> tunnels;
  std::set<std::string> seen;
  for (const auto& v : list->as_array()) {
    if (!v.is_string()) return Err(400, "field \"tunnels\" must be an array of tunnel IDs");
    std::string id(v.as_string());
    if (!IsCanonicalUUID(id)) return Err(400, "invalid tunnel id " + QuoteText(id));
    // insert reports false for an ID already in the set, so each tunnel appears at most once in
    // the answer and in the grant.
    if (!seen.insert(id).second) return Err(400, "tunnel " + id + " requested twice");
    const Tunnel* t = store.FindTunnel(id);
    // Another owner's tunnel gets the same 404 as an unknown one, so the answer does not reveal
    // that the ID exists.
    if (t == nullptr || t->owner != tok->owner) return Err(404, "tunnel " + id + " not found");
    // Here the owner is right but the token does not extend to this tunnel, so 403 can name it
    // openly.
    if (!store.TokenCovers(*tok, *t)) {
      return Err(403, "client token is not valid for tunnel " + id);
    }
    tunnels.push_back(t);
  }
  std::vector<std::string> ids;
  json::array proxies;
  for (const Tunnel* t : tunnels) {
    ids.push_back(t->id);
    // The display name falls back to the plain name when it is empty.
    json::object p{{"display_name", t->display.empty() ? t->name : t->display},
                   {"public_url", PublicURL(*t, info)},
                   {"type", t->type},
                   {"name", t->name}};
    // Each proxy carries exactly one of the two, depending on its type.
    if (t->type == "http") {
      p["subdomain"] = t->subdomain;
    } else {
      p["remote_port"] = t->remote_port;
    }
    p["local_addr"] = t->local_addr;
    p["metas"] = json::object{{"tunnel_id", t->id}};
    proxies.push_back(std::move(p));
  }
  // This is the token for the tunnel server, issued for this client token and these tunnels. It
  // goes out as client_token and is not the bearer token the client sent.
  std::string server_token = store.IssueGrant(tok->id, ids);
  Reply r = JSON(200, json::object{{"server_addr", info.tunnel_addr},
                                   {"client_token", server_token},
                                   {"proxies", std::move(proxies)}});
  // Taken only once the handshake has succeeded, so a refused request leaves the fault for a later
  // one.
  if (auto f = faults.Take(FaultKind::kHandshakeDelay)) r.delay = f->after;
  LogInfo("handshake", {{"token_id", tok->id}, {"tunnels", std::to_string(ids.size())}});
  return r;
}

// May be repeated: the same device code with the same key returns the same user code and expiry,
// so a client that lost the answer can ask again.
Reply ApiServer::Impl::DeviceStart(const Request& req) {
  auto body = ParseBody(req, {"device_code", "exchange_key", "label"}, true);
  if (!body) return Refused(body.error());
  auto fields = body->NeedAll({"device_code", "exchange_key"});
  if (!fields) return Refused(fields.error());
  const auto& [device, key] = *fields;
  auto label_r = body->Str("label");
  if (!label_r) return Refused(label_r.error());
  const auto& label = *label_r;
  if (!Base32Secret(device) || !Base32Secret(key)) {
    return Err(400, "device_code and exchange_key must be 52 base32 characters");
  }
  if (label && label->size() > 64) return Err(400, "label is longer than 64 bytes");
  auto now = Clock::now();
  // The device code and the key are stored only as hashes, and the device hash is also the key of
  // the map.
  std::string dh = Sha256Hex(device), kh = Sha256Hex(key);
  auto& devices = store.DeviceLogins();
  auto it = devices.find(dh);
  if (it != devices.end()) {
    DeviceLogin& d = it->second;
    // The key is compared before the state is looked at, so only the device that started the login
    // learns that it has expired or completed.
    if (!vorlo::ConstantTimeEqual(d.key_hash, kh)) return Err(409, "device code already in use");
    // The moment of expiry itself already counts as expired.
    if (d.expires_at <= now) return Err(410, "device login expired");
    if (d.state == DeviceLogin::State::kDelivered) return Err(410, "device login already completed");
  } else {
    DeviceLogin d;
    d.device_hash = dh;
    d.key_hash = kh;
    // The label of the first call is kept; one sent with a repeated call is checked but not
    // stored.
    d.label = label.value_or("");
    d.user_code = store.NewUserCode();
    d.expires_at = now + std::chrono::seconds(store.opts().device_ttl_seconds);
    const std::string& auto_id = store.opts().auto_approve;
    // With a known tunnel configured for automatic approval the login starts out approved, and the
    // first poll can deliver the token.
    if (!auto_id.empty() && store.FindTunnel(auto_id) != nullptr) {
      d.state = DeviceLogin::State::kApproved;
      d.tunnel_id = auto_id;
    }
    // The map holds a copy of d, so the answer below is read from the stored entry through the
    // iterator.
    it = devices.emplace(dh, d).first;
    LogInfo("device login started", {{"user_code", d.user_code}, {"label", d.label}});
  }
  const DeviceLogin& d = it->second;
  return JSON(200, json::object{
                       {"user_code", d.user_code},
                       {"verification_uri_complete", info.api_base + "/device?user_code=" + d.user_code},
                       {"expires_at", FormatTime(d.expires_at)}});
}

// Turns an approved login into a token, once. Until the decision it answers 202, after a denial
// 403, and after delivery or expiry 410.
Reply ApiServer::Impl::DevicePoll(const Request& req) {
  auto body = ParseBody(req, {"device_code", "exchange_key"}, true);
  if (!body) return Refused(body.error());
  auto fields = body->NeedAll({"device_code", "exchange_key"});
  if (!fields) return Refused(fields.error());
  const auto& [device, key] = *fields;
  auto& devices = store.DeviceLogins();
  auto it = devices.find(Sha256Hex(device));
  if (it == devices.end()) return Err(404, "unknown device code");
  DeviceLogin& d = it->second;
  if (!vorlo::ConstantTimeEqual(d.key_hash, Sha256Hex(key))) return Err(403, "exchange key does not match");
  auto now = Clock::now();
  // Checked before the expiry, so a completed login goes on saying so after its time has run out.
  if (d.state == DeviceLogin::State::kDelivered) return Err(410, "device login already completed");
  if (d.expires_at <= now) return Err(410, "device login expired");
  int interval = store.opts().device_poll_interval_seconds;
  // Half a second of grace for timing jitter: with an interval of 5 the limit is 5 * 1000 - 500 =
  // 4500 ms, so a poll after 4.6 s passes and one after 4.4 s does not. The first poll has nothing
  // to compare with, and an interval of 0 turns the check off.
  if (interval > 0 && d.last_poll &&
      now - *d.last_poll < std::chrono::milliseconds(interval * 1000 - 500)) {
    // A poll that came too early also restarts the wait, so a client that keeps hurrying keeps
    // getting 429.
    d.last_poll = now;
    return Err(429, "slow_down");
  }
  d.last_poll = now;
  switch (d.state) {
    case DeviceLogin::State::kPending:
      return JSON(202, json::object{{"status", "authorization_pending"}});
    case DeviceLogin::State::kDenied:
      return Err(403, "authorization denied");
    // Only an approved login gets here, since a delivered one has returned above.
    default:
      break;
  }
  const Tunnel* t = store.FindTunnel(d.tunnel_id);
  // The tunnel may have been deleted between the approval and this poll.
  if (t == nullptr) return Err(403, "tunnel unavailable");
  std::string secret;
  // The token belongs to the tunnel's owner, is tied to that tunnel and expires; the device itself
  // has no user.
  const ClientToken* tok = store.CreateToken(
      t->owner, d.label.empty() ? "agent" : d.label, t->id,
      now + std::chrono::seconds(store.opts().profile_ttl_seconds), &secret);
  // Set only when the token exists. From here on polls get 410, so the secret is handed out once.
  d.state = DeviceLogin::State::kDelivered;
  LogInfo("device login completed", {{"user_code", d.user_code}, {"tunnel_id", t->id}});
  return JSON(200, ProfileJSON(secret, *tok));
}

// The first redemption ties the code to the exchange key sent with it. Later calls work only with
// that same key and only until the code expires.
Reply ApiServer::Impl::Redeem(const Request& req) {
  auto body = ParseBody(req, {"code", "exchange_key", "label"}, true);
  if (!body) return Refused(body.error());
  auto fields = body->NeedAll({"code", "exchange_key"});
  if (!fields) return Refused(fields.error());
  const auto& [code, key] = *fields;
  auto label_r = body->Str("label");
  if (!label_r) return Refused(label_r.error());
  const auto& label = *label_r;
  // Rules out text that cannot be a code before it is hashed and looked up.
  if (code.size() != 60 || code.rfind(store.opts().bootstrap_prefix, 0) != 0) {
    return Err(400, "malformed code");
  }
  if (!Base32Secret(key)) return Err(400, "exchange_key must be 52 base32 characters");
  if (label && label->size() > 64) return Err(400, "label is longer than 64 bytes");
  auto& codes = store.Codes();
  auto it = codes.find(Sha256Hex(code));
  if (it == codes.end()) return Err(401, "invalid code");
  BootstrapCode& c = it->second;
  auto now = Clock::now();
  if (c.expires_at <= now) return Err(401, "code expired");
  std::string kh = Sha256Hex(key);
  // An empty hash means that the code has not been redeemed yet, so any well-formed key is
  // accepted.
  if (!c.key_hash.empty() && !vorlo::ConstantTimeEqual(c.key_hash, kh)) {
    return Err(401, "code already used on another device");
  }
  const Tunnel* t = store.FindTunnel(c.tunnel_id);
  // The code itself can still be valid while its tunnel has been deleted.
  if (t == nullptr) return Err(401, "code revoked: tunnel no longer exists");
  // A retry from the same machine (its answer was lost) gets a fresh token; the one issued
  // before is revoked so that a code never has two live tokens.
  if (!c.token_id.empty() && store.RevokeToken(c.token_id) && hooks.token_revoked) {
    // Lets the tunnel server react to the revoked token; this runs only if the store did revoke
    // one.
    hooks.token_revoked(c.token_id);
  }
  std::string secret;
  const ClientToken* tok = store.CreateToken(
      t->owner, label && !label->empty() ? *label : "agent", t->id,
      now + std::chrono::seconds(store.opts().profile_ttl_seconds), &secret);
  // The hash lets a retry be recognized and the token ID lets it revoke the earlier token. Both
  // are changed through a reference into the store, so Save has to be called here.
  c.key_hash = kh;
  c.token_id = tok->id;
  store.Save();
  LogInfo("code redeemed", {{"tunnel_id", t->id}});
  return JSON(200, ProfileJSON(secret, *tok));
}

// Decides a login that DevicePoll is waiting on; the next poll sees the new state. Only a pending
// login can be decided, so a second decision gets 409, as does a login that was approved
// automatically.
Reply ApiServer::Impl::DevApprove(const Request& req, bool approve) {
  // The fields may come in any order here, unlike in the client endpoints.
  auto body = ParseBody(req, {"user_code", "tunnel_id"}, false);
  if (!body) return Refused(body.error());
  auto user_code_r = body->Need("user_code");
  if (!user_code_r) return Refused(user_code_r.error());
  const std::string& user_code = *user_code_r;
  DeviceLogin* d = store.FindDeviceByUserCode(user_code);
  if (d == nullptr) return Err(404, "unknown user code");
  if (d->state != DeviceLogin::State::kPending) return Err(409, "device login is not pending");
  if (approve) {
    // Needed only for an approval; a denial may leave the tunnel out.
    auto tunnel_id_r = body->Need("tunnel_id");
    if (!tunnel_id_r) return Refused(tunnel_id_r.error());
    const std::string& tunnel_id = *tunnel_id_r;
    if (store.FindTunnel(tunnel_id) == nullptr) return Err(404, "tunnel not found");
    d->state = DeviceLogin::State::kApproved;
    d->tunnel_id = tunnel_id;
  } else {
    d->state = DeviceLogin::State::kDenied;
  }
  LogInfo(approve ? "device login approved" : "device login denied", {{"user_code", user_code}});
  return JSON(200, json::object{{"ok", true}});
}

Reply ApiServer::Impl::DevCode(const Request& req) {
  auto body = ParseBody(req, {"tunnel_id", "ttl_seconds"}, false);
  if (!body) return Refused(body.error());
  auto tunnel_id_r = body->Need("tunnel_id");
  if (!tunnel_id_r) return Refused(tunnel_id_r.error());
  const std::string& tunnel_id = *tunnel_id_r;
  if (store.FindTunnel(tunnel_id) == nullptr) return Err(404, "tunnel not found");
  int64_t ttl = store.opts().code_ttl_seconds;
  // Without the field the configured lifetime applies. A null is present and not an integer, so it
  // is refused, as are 60.5 and "60".
  if (auto* v = body->obj.if_contains("ttl_seconds")) {
    if (!v->is_int64()) return Err(400, "field \"ttl_seconds\" must be an integer");
    ttl = v->as_int64();  // may be negative: an already expired code, for tests
  }
  auto expires = Clock::now() + std::chrono::seconds(ttl);
  // Made with the same expiry that is reported below, so the answer and the stored code agree.
  std::string code = store.NewCode(tunnel_id, expires);
  return JSON(201, json::object{{"code", code}, {"tunnel_id", tunnel_id},
                                {"expires_at", FormatTime(expires)}});
}

// A GET skips both branches and only lists the faults. A POST adds one and then lists, a DELETE
// clears them all and returns no body.
Reply ApiServer::Impl::DevFaults(const Request& req) {
  if (req.method() == http::verb::delete_) {
    faults.Clear();
    return NoContent();
  }
  if (req.method() == http::verb::post) {
      auto body = ParseBody(req, {"fault"}, false);
    if (!body) return Refused(body.error());
    auto spec_r = body->Need("fault");
    if (!spec_r) return Refused(spec_r.error());
    const std::string& spec = *spec_r;
    std::string error;
    auto f = ParseFault(spec, &error);
    if (!f) return Err(400, error);
    LogInfo("fault added", {{"fault", DescribeFault(*f)}});
    if (hooks.fault_added) {
      // The hook takes over the adding as well, so the list below may lack the new fault if it was
      // used at once.
      hooks.fault_added(*f);  // may consume it at once (connection faults on live sessions)
    } else {
      faults.Add(*f);
    }
  }
  json::array a;
  for (const auto& f : faults.All()) a.push_back(json::value(DescribeFault(f)));
  return JSON(200, json::object{{"faults", a}});
}

// Only shows the state; deciding takes a POST. The code from the query is not written into the
// page, just one of three fixed words.
Reply ApiServer::Impl::DevicePage(const Request& req) {
  std::string target(req.target());
  std::string code;
  if (size_t q = target.find("user_code="); q != std::string::npos) {
    // Skips the 10 characters of "user_code=" and takes at most 9 after them, so further
    // parameters do not get into a code of that length.
    code = target.substr(q + 10, 9);
  }
  const DeviceLogin* d = code.empty() ? nullptr : store.FindDeviceByUserCode(code);
  // Approved, denied and delivered logins all appear as "decided".
  std::string state = d == nullptr ? "unknown" : d->state == DeviceLogin::State::kPending ? "pending" : "decided";
  Reply r{200,
          "<!doctype html><title>Device login</title><p>Device login " + state +
              ".</p><p>This development service approves through POST /dev/device/approve "
              "with the user code and a tunnel ID.</p>\n",
          "text/html; charset=utf-8"};
  return r;
}

// Serves one connection, request after request, until the peer leaves, a write fails or keep-alive
// ends. The shared pointer in the coroutine's frame keeps the stream alive all that time.
asio::awaitable<void> ApiServer::Impl::Serve(std::shared_ptr<beast::tcp_stream> s) {
  beast::tcp_stream& stream = *s;
  std::string remote;
  {
    // Used only in the log; it stays empty when the peer is already gone.
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = kiv::JoinHostPort(ep.address().to_string(), ep.port());
  }
  // Lives across requests, because a read may already contain the start of the next request and
  // those bytes must not be lost.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(16 * 1024);
    // Covers the wait for a request as well as its reading, so an idle connection is closed after
    // two minutes.
    stream.expires_after(std::chrono::seconds(120));
    // as_tuple hands the error back as a value instead of throwing, so the cases below can tell
    // them apart.
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    Reply reply;
    bool keep_alive = false;
    Request req;
    // The header has been parsed by now, so the method and path can still be logged. keep_alive
    // stays false since the unread rest of the body would be taken for the next request.
    if (ec == http::error::body_limit) {
      req = parser.get();
      req.body().clear();
      reply = Err(413, "request body larger than 64 KiB");
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == beast::error::timeout || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted) {
      // The peer left or the time ran out, so there is no one to answer.
      break;
    } else if (ec) {
      reply = Err(400, "malformed HTTP request: " + ec.message());
    } else {
      req = parser.release();
      // Follows the HTTP version and the Connection header of the request.
      keep_alive = req.keep_alive();
      auto start = std::chrono::steady_clock::now();
      // An exception from a handler costs only this request: it becomes a 500, and the connection
      // may carry on.
      try {
        reply = Dispatch(req);
      } catch (const std::exception& e) {
        LogError("handler failed", {{"path", std::string(req.target())}, {"error", e.what()}});
        reply = Err(500, "internal error");
      }
      (void)start;
    }
    if (reply.delay > 0) {
      asio::steady_timer timer(stream.get_executor());
      // A delay of 1.5 seconds becomes 1500 ms. Only this coroutine waits; other connections go on
      // being served.
      timer.expires_after(std::chrono::milliseconds(static_cast<int64_t>(reply.delay * 1000)));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                          req.version() ? req.version() : 11};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    // The query is cut off in the log, which keeps user codes out of it.
    std::string target(req.target());
    LogInfo("request", {{"method", std::string(req.method_string())},
                        {"path", target.substr(0, target.find('?'))},
                        {"status", std::to_string(reply.status)},
                        {"remote", remote}});
    // Replaces the reading limit with a shorter one for writing, so a peer that does not read
    // cannot hold the connection.
    stream.expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  // Sends the end of the stream before closing. Errors are ignored, as the peer may have closed
  // first.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> ApiServer::Impl::Accept() {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in Stop ends the pending accept, and the loop returns here.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    // Any other failed accept is passed over, so it does not end the server.
    if (ec) continue;
    auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
    // The second function closes the socket, which makes a pending read or write fail so that
    // Serve leaves its loop. Both functions hold the stream, so it exists whichever runs last.
    tasks.Spawn("api connection", [this, s]() { return Serve(s); }, [s] {
      boost::system::error_code ignored;
      s->socket().close(ignored);
    });
  }
}

ApiServer::ApiServer(asio::io_context& io, Store& store, FaultSet& faults, const PublicInfo& info,
                     TunnelServerHooks hooks)
    : impl_(std::make_unique<Impl>(io, store, faults, info, std::move(hooks))) {}

// Defined here because deleting Impl needs its full type.
ApiServer::~ApiServer() = default;

// Each step runs only if the one before it succeeded, so the message reports the first error. Port
// 0 leaves the choice to the system.
bool ListenOn(tcp::acceptor& acc, const std::string& addr, std::string* error) {
  auto hp = kiv::SplitHostPortNumber(addr);
  const std::string host = hp ? hp->host : "";
  const uint16_t port = hp ? hp->port : 0;
  boost::system::error_code ec;
  // An empty host, as in ":8080", means all IPv4 interfaces. Only numeric addresses are accepted:
  // make_address does not resolve names, so "localhost" is an error.
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    *error = "bad listen address " + addr + ": " + ec.message();
    return false;
  }
  tcp::endpoint ep(ip, port);
  acc.open(ep.protocol(), ec);
  // Has to be set before bind to take effect; it allows a restart while old connections on the
  // port are still winding down.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + addr + ": " + ec.message();
    return false;
  }
  return true;
}

// On success bound holds the real endpoint, which is how the caller learns the port when it asked
// for port 0.
bool ApiServer::Listen(const std::string& addr, tcp::endpoint* bound, std::string* error) {
  // emplace destroys an acceptor left from an earlier call before it makes the new one.
  auto& acc = impl_->acceptor.emplace(impl_->io);
  if (!ListenOn(acc, addr, error)) return false;
  *bound = acc.local_endpoint();
  return true;
}

// Needs a successful Listen first, as Accept uses the acceptor without checking it. The raw
// pointer stays good because Impl does not move when the ApiServer does.
void ApiServer::Start() {
  Impl* impl = impl_.get();
  impl->tasks.Spawn("api accept", [impl]() { return impl->Accept(); });
}

// The acceptor is closed first, so no new connection is taken in while the running tasks are
// stopped. Works without a Listen before it too.
void ApiServer::Stop() {
  boost::system::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  impl_->tasks.Stop();
}

const kiv::io::TaskGroup& ApiServer::Tasks() const { return impl_->tasks; }

}  // namespace devservice
