/*
 * Trades a client token and tunnel IDs for the server's settings in one blocking HTTP POST.
 * Handshake checks the token, encodes the body and checks the final URL before it creates the
 * client, so unusable input fails without network traffic. A 200 reply is decoded; other statuses
 * become errors that carry the reply text.
 */
#include "vorlo/runner/handshake.h"

#include <curl/curl.h>

#include <cstdio>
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
  // With flags at 0 libcurl demands a scheme, so "example.com/x" is refused.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return Errorf("parse %q: %s", url, curl_url_strerror(rc));
}

}  // namespace

Error CheckClientToken(const std::string& client_token) {
  for (size_t i = 0; i < client_token.size(); i++) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would pass
    // for control characters.
    const auto c = static_cast<unsigned char>(client_token[i]);
    if (c < 0x20 || c == 0x7f) {
      char where[64];
      // Positions count from 1: "ab" followed by a line feed reports 0x0A at position 3. The
      // longest text, with a 20-digit position, fits the buffer.
      std::snprintf(where, sizeof where, "control character 0x%02X at position %zu", c, i + 1);
      return Error::New(std::string("invalid client token: ") + where +
                        "; run \"vorlo setup\" again or pass the token as issued");
    }
  }
  return {};
}

Result<HandshakeResponse> Handshake(const std::string& api_url, const std::string& client_token,
                                    const std::optional<std::vector<std::string>>& tunnel_ids,
                                    std::chrono::milliseconds timeout) {
  if (Error bad = CheckClientToken(client_token)) return bad;
  HandshakeRequest body;
  body.tunnels = tunnel_ids;
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();

  std::string base = api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/client/handshake";
  // An empty api_url is caught here, because the path alone has no scheme.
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
