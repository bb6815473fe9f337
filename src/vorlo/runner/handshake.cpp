#include "vorlo/runner/handshake.h"

#include <curl/curl.h>

#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"

namespace vorlo::runner {

namespace {

struct HandshakeRequest {
  std::optional<std::vector<std::string>> tunnels;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tunnels", &HandshakeRequest::tunnels));
  }
};

// The reason a URL cannot be used for a request, or no error.
Error CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return Errorf("parse %q: %s", url, curl_url_strerror(rc));
}

}  // namespace

Result<HandshakeResponse> Handshake(const std::string& api_url, const std::string& client_token,
                                    const std::vector<std::string>& tunnel_ids,
                                    std::chrono::milliseconds timeout) {
  HandshakeRequest body;
  if (!tunnel_ids.empty()) body.tunnels = tunnel_ids;
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();

  std::string base = api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/client/handshake";
  if (Error bad = CheckURL(req.url)) return bad;
  req.headers = {{"Authorization", "Bearer " + client_token}, {"Content-Type", "application/json"}};
  req.body = std::move(*encoded);

  HttpClientOptions opts;
  opts.timeout = timeout;
  opts.cookies = false;
  opts.proxy_from_environment = true;
  opts.max_redirects = 10;
  HttpClient client(opts);
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Wrapf("handshake request: %w", resp.error());

  if (resp->status == 200) {
    HandshakeResponse out;
    if (auto decoded = json::DecodeFirst(resp->body, out); !decoded) {
      return Wrapf("decode handshake: %w", decoded.error());
    }
    return out;
  }
  return Errorf("handshake %d: %s", resp->status, std::string(TrimSpace(resp->body)));
}

}  // namespace vorlo::runner
