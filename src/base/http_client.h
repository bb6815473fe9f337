// HttpClient: every HTTP request of the program goes through this thin wrapper over libcurl.
//
// One client keeps one connection cache and, when enabled, one in-memory cookie jar that all of
// its requests share. Requests are bound to a Context: cancelling it (or its deadline) aborts the
// transfer at once. Loopback targets never go through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlo {

struct HttpClientOptions {
  // Whole-request time-out: connecting, sending and reading the complete answer. Zero: none.
  std::chrono::milliseconds timeout{0};
  // Keep cookies in memory (never on disk) and send them with later requests of this client.
  bool cookies = false;
  // Take the proxy from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy.
  // False: never use a proxy.
  bool proxy_from_environment = true;
  // Redirects followed in a row before failing; 0: do not follow (the 3xx answer is returned).
  int max_redirects = 10;
  // Largest accepted response body; larger answers fail. Zero: no limit.
  size_t max_body_bytes = 0;
  // Keep only the first this many bytes of a response body and stop reading there; the request
  // still succeeds. Zero: read the whole body. (Takes effect before max_body_bytes.)
  size_t truncate_body_bytes = 0;
  // Extra trust anchors (PEM file) besides the system store; empty: the system store only.
  std::string ca_file;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, in arrival order
  std::string body;

  // The first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Any status is a success here; failures are
  // transport failures: the context's own error when it ended the request (ErrCanceled or
  // ErrDeadlineExceeded), "context deadline exceeded (Client.Timeout ...)" for the client's
  // time-out, "stopped after N redirects", "http: response body too large", or the transport's
  // text. Safe to call from several threads; requests of one client run one at a time.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlo
