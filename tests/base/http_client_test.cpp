/*
 * Drives HttpClient against small servers on this machine and checks both sides: the result the
 * caller gets and, through Seen(), the raw request head that went out. A test gives LocalService a
 * handler that turns a SeenRequest into the answer text, sends requests with Do, then compares.
 * Requests run one after another, so the indices into Seen() follow the order of the calls. A
 * timeout or refused connection comes back as an error, while a 301 that is not followed is still
 * a result.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/platform/platform.h"
#include "local_services.h"

using namespace vorlo;
using testsupport::Answer;
using testsupport::SeenRequest;
using testsupport::LocalService;
using namespace std::chrono_literals;

namespace {

// Changes environment variables for one test and puts the old values back on destruction, newest
// entry first. The order matters when a variable is set twice: the proxy test sets http_proxy and
// later clears it, so the starting value is saved first and the proxy address second, and the
// starting value must be written last. A null value unsets the variable, and one that was absent
// before is unset again.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void Set(const char* k, const char* v) {
    // The value is copied into a string before the change, because setting a variable may
    // invalidate the pointer getenv returned.
    const char* old = std::getenv(k);
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) platform::SetEnv(k, v); else platform::UnsetEnv(k);
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) platform::SetEnv(it->first, *it->second);
      else platform::UnsetEnv(it->first);
    }
  }
};

}  // namespace

TEST(HttpClient, SendsOnlyGivenHeadersAndReadsTheAnswer) {
  LocalService srv([](const SeenRequest& r) {
    // The status depends on the body, so the POST gets 201 and the empty GET 200. Set-Cookie goes
    // out with both answers to tempt a client that stores cookies.
    return Answer(r.body.empty() ? 200 : 201, "got:" + r.body, "X-Reply: yes\r\nSet-Cookie: s=1; Path=/\r\n");
  });
  HttpClient client;
  auto resp = client.Do(Context::Background(), {"POST", srv.Base() + "/api/login",
                                                {{"Content-Type", "application/json"}}, R"({"a":1})"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(got:{"a":1})");
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  auto get = client.Do(Context::Background(), {"GET", srv.Base() + "/api/tunnels", {}, ""});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);

  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/login HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(seen[1].head.starts_with("GET /api/tunnels HTTP/1.1\r\n"));
  // libcurl adds headers such as Accept by itself, so their absence has to be checked. The Cookie
  // check matters for the second request, since the first answer had already set s=1.
  for (const auto& s : seen) {
    EXPECT_EQ(s.head.find("Accept:"), std::string::npos) << s.head;
    EXPECT_EQ(s.head.find("User-Agent"), std::string::npos) << s.head;
    EXPECT_EQ(s.head.find("Expect"), std::string::npos) << s.head;
    EXPECT_EQ(s.head.find("Cookie"), std::string::npos) << "cookie engine is off by default";
  }
  EXPECT_EQ(seen[1].head.find("Content-Type"), std::string::npos);
}

TEST(HttpClient, CookieJarIsPerClientAndInMemory) {
  LocalService srv([](const SeenRequest& r) {
    if (r.head.starts_with("POST /login")) return Answer(204, "", "Set-Cookie: session=abc; Path=/; HttpOnly\r\n");
    return Answer(200, "");
  });
  HttpClient a(HttpClientOptions{.cookies = true});
  ASSERT_TRUE(a.Do(Context::Background(), {"POST", srv.Base() + "/login", {}, ""}).has_value());
  ASSERT_TRUE(a.Do(Context::Background(), {"GET", srv.Base() + "/tunnels", {}, ""}).has_value());
  HttpClient b(HttpClientOptions{.cookies = true});
  ASSERT_TRUE(b.Do(Context::Background(), {"GET", srv.Base() + "/tunnels", {}, ""}).has_value());
  auto seen = srv.Seen();
  // Entry 1 is client a after its login and entry 2 is client b: the cookie goes back from the
  // client that received it and does not leak into another.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].head.find("Cookie: session=abc\r\n"), std::string::npos) << seen[1].head;
  EXPECT_EQ(seen[2].head.find("Cookie"), std::string::npos) << seen[2].head;
}

TEST(HttpClient, RedirectsFollowedUpToTheLimitOrNotAtAll) {
  LocalService srv([](const SeenRequest& r) {
    if (r.head.starts_with("GET /loop")) return Answer(302, "", "Location: /loop\r\n");
    if (r.head.starts_with("GET /moved")) return Answer(301, "", "Location: /final\r\n");
    return Answer(200, "final");
  });
  // /moved needs one hop and fits in the limit of 3, while /loop points to itself and must run
  // into it.
  HttpClient follow(HttpClientOptions{.max_redirects = 3});
  auto r = follow.Do(Context::Background(), {"GET", srv.Base() + "/moved", {}, ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "final");
  auto loop = follow.Do(Context::Background(), {"GET", srv.Base() + "/loop", {}, ""});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Message(), "stopped after 3 redirects");

  // With a limit of 0 the redirect is no error: the caller gets the 301 itself and can read
  // Location.
  HttpClient stay(HttpClientOptions{.max_redirects = 0});
  auto s = stay.Do(Context::Background(), {"GET", srv.Base() + "/moved", {}, ""});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status, 301);
  EXPECT_EQ(s->Header("Location"), "/final");
}

TEST(HttpClient, TimeoutCancellationAndBodyCap) {
  LocalService srv([](const SeenRequest& r) {
    if (r.head.starts_with("GET /big")) return Answer(200, std::string(5000, 'x'));
    return std::string();  // never answer
  });
  HttpClient timed(HttpClientOptions{.timeout = 200ms});
  auto t = timed.Do(Context::Background(), {"GET", srv.Base() + "/hang", {}, ""});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Cancelling the context ends the wait at once and reports the context's error.
  HttpClient client;
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto c = client.Do(ctx, {"GET", srv.Base() + "/hang", {}, ""});
  const auto took = std::chrono::steady_clock::now() - start;
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program. The thread also uses ctx by reference.
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  EXPECT_LT(took, 800ms) << "cancellation must not wait for libcurl's next poll";

  auto d = client.Do(Context::Background().WithTimeout(50ms), {"GET", srv.Base() + "/hang", {}, ""});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded));

  // The body has 5000 bytes: a cap of 4096 fails the request, and a cap of exactly 5000 passes, so
  // the limit is inclusive.
  HttpClient capped(HttpClientOptions{.max_body_bytes = 4096});
  auto big = capped.Do(Context::Background(), {"GET", srv.Base() + "/big", {}, ""});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "http: response body too large");
  EXPECT_TRUE(HttpClient(HttpClientOptions{.max_body_bytes = 5000})
                  .Do(Context::Background(), {"GET", srv.Base() + "/big", {}, ""})
                  .has_value());
  // Truncation keeps the first bytes and succeeds, also when the body is much larger.
  HttpClient truncating(HttpClientOptions{.truncate_body_bytes = 4096});
  auto head = truncating.Do(Context::Background(), {"GET", srv.Base() + "/big", {}, ""});
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, std::string(4096, 'x'));
  auto whole = HttpClient(HttpClientOptions{.truncate_body_bytes = 8192})
                   .Do(Context::Background(), {"GET", srv.Base() + "/big", {}, ""});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 5000u);

  auto refused = client.Do(Context::Background(), {"GET", "http://127.0.0.1:1/", {}, ""});
  EXPECT_FALSE(refused.has_value());
}

TEST(HttpClient, ProxyFromEnvironmentButNeverForLoopback) {
  LocalService target([](const SeenRequest&) { return Answer(200, "direct"); });
  LocalService proxy([](const SeenRequest&) { return Answer(200, "via proxy"); });
  EnvGuard env;
  // Variables inherited from the shell are cleared first; a NO_PROXY entry, for example, could
  // send the svc.vorlo.test requests past the proxy.
  env.Set("HTTP_PROXY", nullptr);
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", nullptr);
  env.Set("http_proxy", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());

  HttpClient client;
  // A loopback target goes direct even with a proxy configured.
  auto direct = client.Do(Context::Background(), {"GET", target.Base() + "/x", {}, ""});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->body, "direct");
  auto named = client.Do(Context::Background(),
                         {"GET", "http://localhost:" + std::to_string(target.Port()) + "/y", {}, ""});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->body, "direct");

  // Any other host goes to the proxy (which answers itself; nothing leaves this machine).
  auto via = client.Do(Context::Background(), {"GET", "http://svc.vorlo.test/z", {}, ""});
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  // A single entry proves that the two loopback requests above went around the proxy. The absolute
  // URL in the request line is the form HTTP uses towards a proxy, which leaves finding the host
  // to it.
  ASSERT_EQ(proxy.Seen().size(), 1u);
  EXPECT_TRUE(proxy.Seen()[0].head.starts_with("GET http://svc.vorlo.test/z HTTP/1.1\r\n"));

  // The upper-case variable counts too.
  env.Set("http_proxy", nullptr);
  env.Set("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  ASSERT_TRUE(client.Do(Context::Background(), {"GET", "http://svc.vorlo.test/u", {}, ""}).has_value());
  EXPECT_EQ(proxy.Seen().size(), 2u);
}
