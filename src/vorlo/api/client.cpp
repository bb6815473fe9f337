/*
 * Turns each typed call of Client into one HTTP exchange and its answer into a record or an error.
 * A public method picks the verb and path and hands its records to doJSON, which encodes the
 * request, calls send and judges the status. send builds and checks the URL and reports only
 * failures to get an answer; a non-2xx answer goes through decodeServerErr. The calls share the
 * base URL and one HttpClient, whose cookie store carries the sign-in from Login to later
 * requests.
 */
#include "vorlo/api/client.h"

#include <curl/curl.h>

#include "base/strings.h"

namespace vorlo::api {

namespace {

// The reason a URL cannot be requested, or no error.
Error CheckURL(const std::string& url) {
  // Flags 0 make libcurl refuse a URL without a scheme instead of guessing one, so a base URL of
  // just "localhost" fails here.
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return Errorf("parse %q: %s", url, curl_url_strerror(rc));
}

struct ErrorBody {
  std::string error;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("error", &ErrorBody::error)); }
};

struct LoginRequest {
  std::string email;
  std::string password;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("email", &LoginRequest::email),
                           json::Field("password", &LoginRequest::password));
  }
};

struct CreateTokenRequest {
  std::string label;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &CreateTokenRequest::label));
  }
};

// Typed null pointers let the compiler deduce Req or Dst as std::nullptr_t, which a bare nullptr
// cannot do; doJSON then drops the encode or decode step at compile time.
constexpr std::nullptr_t* kNoBody = nullptr;
constexpr std::nullptr_t* kNoAnswer = nullptr;

}  // namespace

Error decodeServerErr(int status, std::string_view body) {
  ErrorBody parsed;
  APIError e{status, ""};
  // For status 404, {"error":"gone"} gives "404 gone"; a body that does not parse, or has an empty
  // error, is kept as trimmed text.
  if (json::Unmarshal(body, parsed) && !parsed.error.empty()) {
    e.Message = parsed.error;
  } else {
    e.Message = std::string(TrimSpace(body));
  }
  // Built before the call below because argument evaluation order is unspecified, and e could
  // already be moved from.
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e));
}

Client::Client(std::string_view baseURL, std::chrono::milliseconds timeout) : baseURL_(baseURL) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  HttpClientOptions opts;
  opts.timeout = timeout;
  opts.cookies = true;  // in memory only, for the life of this client
  opts.proxy_from_environment = true;
  opts.max_redirects = 10;
  httpClient_ = std::make_unique<HttpClient>(opts);
}

std::unique_ptr<Client> New(std::string_view baseURL) { return std::make_unique<Client>(baseURL); }

Result<HttpResponse> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  // Stops a malformed URL before anything is sent.
  if (Error bad = CheckURL(req.url)) return bad;
  // Tests presence, not length: an empty but present body still gets its Content-Type.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = httpClient_->Do(ctx, req);
  // Reached only when no answer arrived; an error status is still a successful send.
  if (!resp) return Wrapf("%s %s: %w", method, path, resp.error());
  return resp;
}

Result<void> Client::Login(const Context& ctx, const std::string& email, const std::string& password) {
  const LoginRequest body{email, password};
  return doJSON(ctx, "POST", "/api/auth/login", &body, kNoAnswer);
}

Result<Me> Client::CurrentUser(const Context& ctx) {
  Me me;
  // On failure the partly filled record is dropped and only the error leaves.
  if (auto r = doJSON(ctx, "GET", "/api/auth/me", kNoBody, &me); !r) return r.error();
  return me;
}

Result<void> Client::Logout(const Context& ctx) {
  return doJSON(ctx, "POST", "/api/auth/logout", kNoBody, kNoAnswer);
}

Result<std::vector<Tunnel>> Client::ListTunnels(const Context& ctx) {
  std::vector<Tunnel> tunnels;
  if (auto r = doJSON(ctx, "GET", "/api/tunnels", kNoBody, &tunnels); !r) return r.error();
  return tunnels;
}

Result<Tunnel> Client::CreateTunnel(const Context& ctx, const CreateTunnelRequest& req) {
  Tunnel t;
  if (auto r = doJSON(ctx, "POST", "/api/tunnels", &req, &t); !r) return r.error();
  return t;
}

Result<void> Client::DeleteTunnel(const Context& ctx, const std::string& id) {
  return doJSON(ctx, "DELETE", "/api/tunnels/" + id, kNoBody, kNoAnswer);
}

Result<Token> Client::CreateToken(const Context& ctx, const std::string& label) {
  const CreateTokenRequest body{label};
  Token t;
  if (auto r = doJSON(ctx, "POST", "/api/client-tokens", &body, &t); !r) return r.error();
  return t;
}

Result<void> Client::DeleteToken(const Context& ctx, const std::string& id) {
  return doJSON(ctx, "DELETE", "/api/client-tokens/" + id, kNoBody, kNoAnswer);
}

Result<Verification> Client::VerificationStatus(const Context& ctx) {
  Verification v;
  if (auto r = doJSON(ctx, "GET", "/api/verification", kNoBody, &v); !r) return r.error();
  return v;
}

Result<ReleaseManifest> Client::LatestRelease(const Context& ctx) {
  ReleaseManifest m;
  if (auto r = doJSON(ctx, "GET", "/api/client/updates", kNoBody, &m); !r) return r.error();
  return m;
}

}  // namespace vorlo::api
