/*
 * Sends HTTP requests through one reused libcurl easy handle, driven by a multi handle so that a
 * wait can be interrupted. The constructor sets what holds for the whole client; Do takes the
 * lock, sets what belongs to one request, runs the transfer and detaches everything again. While
 * it runs, OnHeader and OnBody fill the response through a Transfer on Do's stack, and its flags
 * later tell Do how to read libcurl's result code.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace vorlo {

namespace {

// Must run before the first handle is made; call_once keeps clients built on several threads from
// initialising libcurl twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The upper-case name is tried first, and a variable set to an empty text counts as unset.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Scheme and host of a URL ("" when it does not parse).
std::pair<std::string, std::string> SchemeHost(const std::string& url) {
  std::pair<std::string, std::string> out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      out.first = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      out.second = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Decides from the text alone, with no name lookup: "localhost", 127.x.x.x, ::1 and IPv4-mapped
// 127 addresses count, while another name that resolves to such an address does not.
bool IsLoopbackHost(std::string host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  // An IPv6 host comes out of the URL in brackets, which make_address does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('%') != std::string::npos) return false;  // a scoped address is no loopback
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) return (addr.to_v4().to_uint() >> 24) == 127;
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is the 127 of
  // ::ffff:127.0.0.1.
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

// State of one request, shared by Do and the two callbacks. Zero in max_body or truncate_at
// switches that limit off. The response is borrowed from Do and must outlive the transfer.
struct Transfer {
  HttpResponse* resp;
  size_t max_body;
  size_t truncate_at = 0;
  bool too_large = false;
  bool truncated = false;
  bool got_headers = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Do sets the user pointer to null after each request; data arriving then is accepted and
  // dropped.
  if (t == nullptr) return len;
  if (t->truncate_at != 0 && t->resp->body.size() + len >= t->truncate_at) {
    // Keeps just the part that fits: with a limit of 10, 8 bytes held and 5 arriving, 2 are added.
    // The body never passes the limit, so the subtraction cannot wrap.
    t->resp->body.append(data, t->truncate_at - t->resp->body.size());
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;  // enough read: end the transfer here
  }
  // A body of exactly max_body bytes is still accepted; one byte more ends the transfer, and Do
  // reports an error.
  if (t->max_body != 0 && t->resp->body.size() + len > t->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp->body.append(data, len);
  return len;
}

// Gets one header line per call, without a terminating zero. It returns the full length even for
// lines it ignores, since libcurl treats another count as a failure.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t == nullptr) return len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new answer (after a redirect or a 100 Continue)
    t->got_headers = true;
    return len;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and stops here.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

}  // namespace

// Returns the first match, ignoring case. A missing header and one with an empty value look the
// same to the caller.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::mutex mu;  // one request at a time per easy handle
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(options);
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
  // Settings of the whole client. The handle is reused, so connections and cookies carry over.
  const HttpClientOptions& o = impl_->opts;
  CURL* h = impl_->easy;
  // Keeps libcurl from using signals for timeouts, which would affect the whole process and is
  // unsuitable with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list, so an answer cannot send the client on to a file or
  // FTP address.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (o.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in memory only: no COOKIEJAR
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  // Trust the system's certificate store where it is not a file (Windows); elsewhere curl's
  // bundle is the system's and this changes nothing.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects > 0 ? o.max_redirects : 0));
}

HttpClient::~HttpClient() {
  curl_multi_cleanup(impl_->multi);
  curl_easy_cleanup(impl_->easy);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  // Checked before the lock, so a context that is already done does not wait for another request.
  // One that ends during that wait is caught by OnCancel below, which then runs its callback at
  // once.
  if (Error err = ctx.Err()) return err;
  std::lock_guard lock(impl_->mu);
  const HttpClientOptions& o = impl_->opts;
  CURL* h = impl_->easy;

  HttpResponse resp;
  Transfer tr{&resp, o.max_body_bytes, o.truncate_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &tr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &tr);

  // Proxy: decided here rather than by libcurl, which reads only the lower-case http_proxy.
  const auto [scheme, host] = SchemeHost(req.url);
  // Stays empty for loopback hosts and when the option is off, so those requests connect directly.
  std::string proxy;
  if (o.proxy_from_environment && !IsLoopbackHost(host)) {
    proxy = EqualFoldASCII(scheme, "https") ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  }
  const std::string no_proxy = Env("NO_PROXY", "no_proxy");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" turns proxies off
  curl_easy_setopt(h, CURLOPT_NOPROXY, !proxy.empty() && !no_proxy.empty() ? no_proxy.c_str() : nullptr);

  // Method and body.
  const std::string& m = req.method;
  // POST, PUT and PATCH take the body path even when empty, and so send a length of zero. A HEAD
  // request is handled first below and never sends its body.
  const bool sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  // Undo the previous request's method first.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  // The order matters: clearing NOBODY and then setting HTTPGET brings the handle back to a plain
  // GET, whatever the last request was.
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy the data, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    // POSTFIELDS makes the request a POST; this replaces only the method word, so PUT and PATCH
    // send their body the same way.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers: only what the caller asked for (libcurl's defaults are switched off).
  curl_slist* hdrs = nullptr;
  bool has_accept = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    has_accept = has_accept || EqualFoldASCII(k, "Accept");
    has_type = has_type || EqualFoldASCII(k, "Content-Type");
    // In libcurl's syntax "Name;" sends a header with no value, whereas "Name:" would remove it,
    // as the lines after the loop do on purpose.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  if (!has_accept) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!has_type) hdrs = curl_slist_append(hdrs, "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  // Run it on the multi handle so that a cancelled context wakes the wait at once.
  std::atomic<bool> cancelled{false};
  CURLM* multi = impl_->multi;
  curl_multi_add_handle(multi, h);
  CURLcode result = CURLE_OK;
  {
    // The callback may run on another thread, where curl_multi_wakeup is allowed. The inner block
    // destroys the registration first, which waits for a running callback, so neither the flag nor
    // the multi handle is touched by it afterwards.
    auto reg = ctx.OnCancel([&cancelled, multi] {
      cancelled.store(true);
      curl_multi_wakeup(multi);
    });
    for (;;) {
      int running = 0;
      // Does what can be done without blocking; the waiting happens in curl_multi_poll below.
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // Skips the wait when the context ended during the work above. The poll itself ends on
      // socket activity, a wakeup or after one second at the latest.
      if (cancelled.load()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (cancelled.load()) break;
    }
  }
  // Also aborts a transfer that was cancelled midway, and lets the next request add the handle
  // again.
  curl_multi_remove_handle(multi, h);
  // Nothing of this request may stay referenced by the reused handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  // libcurl does not copy the list, so it is freed only after the transfer is over and the handle
  // has let go of it.
  curl_slist_free_all(hdrs);

  // Cancellation comes first: even a complete answer is dropped when the context is done by now.
  if (cancelled.load() || ctx.Done()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  // A write error caused by OnBody reaching the truncation limit counts as success, and the
  // shortened body is returned. The size limit causes the same code, so its flag is tested before
  // the general error text.
  if (result != CURLE_OK && !(tr.truncated && result == CURLE_WRITE_ERROR)) {
    if (tr.too_large) return Error::New("http: response body too large");
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // The wrap lets Is() find ErrDeadlineExceeded. The text depends on whether a status line had
      // arrived before the timeout.
      return Error::Wrap(tr.got_headers ? "context deadline exceeded (Client.Timeout or context "
                                          "cancellation while reading body)"
                                        : "context deadline exceeded (Client.Timeout exceeded while "
                                          "awaiting headers)",
                         ErrDeadlineExceeded);
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) return Errorf("stopped after %d redirects", o.max_redirects);
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return Error::New(std::move(text));
  }
  // Statuses such as 404 or 500 are normal results here, left to the caller to judge. After
  // redirects this is the status of the last answer.
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  return resp;
}

}  // namespace vorlo
