// The service API client against a tiny loopback HTTP server: request shapes, cookies, every
// error form, lenient decoding and the time-out.
#include "vorlo/api/client.h"

#include <gtest/gtest.h>

#include "local_services.h"

using namespace vorlo;
using testsupport::Answer;
using testsupport::SeenRequest;
using testsupport::LocalService;
using namespace std::chrono_literals;

namespace {

// No deadline or cancel is set on this context here, so in the tests that use it directly any
// time-out has to come from the client itself.
const Context kBg = Context::Background();

// The head is cut at the first CRLF. If there is none, find returns npos and substr gives back the
// whole head, so a malformed request shows up in full in the failure message.
std::string RequestLine(const SeenRequest& r) { return r.head.substr(0, r.head.find("\r\n")); }
// The head is lower-cased but the name is not, so callers must pass the name in lower case. The
// CRLF in front and the colon behind tie the match to a complete header name: "accept" does not
// match an "accept-encoding:" line.
bool HasHeader(const SeenRequest& r, std::string_view name) {
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (char c : r.head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
}

}  // namespace

// Ten calls are made in a fixed order and the recorded requests are then compared with a table by
// position. A call added, removed or moved above needs the same change in the table and in the
// expected count.
TEST(APIClient, RequestsHaveTheDocumentedShape) {
  LocalService srv([](const SeenRequest& r) {
    const std::string line = RequestLine(r);
    // This answer has to carry a token because the test reads it back as Plaintext. Login, logout
    // and the GET requests fall through to the empty object at the end, which is enough for them
    // to succeed.
    if (line.starts_with("POST /api/client-tokens")) return Answer(201, R"({"id":"k1","label":"l","token":"secret"})");
    if (line.starts_with("POST /api/tunnels")) return Answer(201, R"({"id":"t1"})");
    if (line.starts_with("DELETE")) return Answer(204, "");
    return Answer(200, "{}");
  });
  // Trailing slashes of the base URL are dropped, however many.
  api::Client c(srv.Base() + "///");
  ASSERT_TRUE(c.Login(kBg, "a<b>&c@example.com", "p&ss word"));
  // The second and third values are empty here and must vanish from the JSON, leaving type and
  // local_addr. The next call fills them and expects name and subdomain between those two.
  ASSERT_TRUE(c.CreateTunnel(kBg, {"tcp", "", "", "127.0.0.1:22"}));
  ASSERT_TRUE(c.CreateTunnel(kBg, {"http", "web", "www", "127.0.0.1:80"}));
  auto tok = c.CreateToken(kBg, "raspberry-pi-box-2026-03-05T09:07:02Z");
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->Plaintext, "secret");
  ASSERT_TRUE(c.DeleteTunnel(kBg, "t1"));
  ASSERT_TRUE(c.DeleteToken(kBg, "k1"));
  ASSERT_TRUE(c.Logout(kBg));
  ASSERT_TRUE(c.CurrentUser(kBg));
  ASSERT_TRUE(c.VerificationStatus(kBg));
  ASSERT_TRUE(c.LatestRelease(kBg));

  const auto seen = srv.Seen();
  // This must be an ASSERT: the loop below indexes the table by the number of requests seen, so a
  // surplus request would otherwise read past its end.
  ASSERT_EQ(seen.size(), 10u);
  const struct {
    std::string line, body;
  } want[] = {
      {"POST /api/auth/login HTTP/1.1",
       R"({"email":"a\u003cb\u003e\u0026c@example.com","password":"p\u0026ss word"})"},
      {"POST /api/tunnels HTTP/1.1", R"({"type":"tcp","local_addr":"127.0.0.1:22"})"},
      {"POST /api/tunnels HTTP/1.1", R"({"type":"http","name":"web","subdomain":"www","local_addr":"127.0.0.1:80"})"},
      {"POST /api/client-tokens HTTP/1.1", R"({"label":"raspberry-pi-box-2026-03-05T09:07:02Z"})"},
      {"DELETE /api/tunnels/t1 HTTP/1.1", ""},
      {"DELETE /api/client-tokens/k1 HTTP/1.1", ""},
      {"POST /api/auth/logout HTTP/1.1", ""},
      {"GET /api/auth/me HTTP/1.1", ""},
      {"GET /api/verification HTTP/1.1", ""},
      {"GET /api/client/updates HTTP/1.1", ""},
  };
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(want[i].line);
    EXPECT_EQ(RequestLine(seen[i]), want[i].line);
    // Bodies are compared as text, not as parsed JSON, so member order, spacing and the form of
    // the escapes are part of what is checked.
    EXPECT_EQ(seen[i].body, want[i].body);
    // Content-Type only with a body; no User-Agent or Accept of our own.
    EXPECT_EQ(HasHeader(seen[i], "content-type"), !want[i].body.empty());
    // HasHeader ignores case, so this second search pins the exact spelling and value of the
    // header line.
    if (!want[i].body.empty()) {
      EXPECT_NE(seen[i].head.find("Content-Type: application/json\r\n"), std::string::npos);
    }
    EXPECT_FALSE(HasHeader(seen[i], "user-agent"));
    EXPECT_FALSE(HasHeader(seen[i], "accept"));
  }
}

// The expected message is the status, a space and a detail. The detail is the error member when
// that is a non-empty string, matched without regard to case, and otherwise the body with its
// outer white space trimmed. So a 400 whose error member is "" shows the whole object, and an
// empty body leaves "500 " with its trailing space.
TEST(APIClient, ErrorForms) {
  struct Case {
    std::string name, answer, want;
    int status;
  };
  const Case cases[] = {
      {"json error member", Answer(401, R"({"error":"invalid email or password"})"), "401 invalid email or password", 401},
      {"html page", Answer(502, "\n  <html><body>Bad Gateway</body></html>\n\n"),
       "502 <html><body>Bad Gateway</body></html>", 502},
      {"empty body", Answer(500, ""), "500 ", 500},
      {"empty error member", Answer(400, R"(  {"error":"","detail":"x"} )"), R"(400 {"error":"","detail":"x"})", 400},
      {"error member of another kind", Answer(409, R"({"error":7})"), R"(409 {"error":7})", 409},
      {"mis-cased member", Answer(403, R"({"Error":"tunnel limit reached"})"), "403 tunnel limit reached", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server. The handler refers to the case by reference, which holds
    // because the table outlives the server made in this pass.
    LocalService srv([&](const SeenRequest&) { return c.answer; });
    auto r = api::Client(srv.Base()).ListTunnels(kBg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    const auto* e = r.error().As<api::APIError>();
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
  }
}

TEST(APIClient, NoContentAnswers) {
  LocalService srv([](const SeenRequest&) { return Answer(204, ""); });
  api::Client c(srv.Base());
  // Without a destination the body is not looked at; with one, an empty body is the end of input.
  EXPECT_TRUE(c.Login(kBg, "a@b", "p"));
  auto tok = c.CreateToken(kBg, "x");
  ASSERT_FALSE(tok);
  EXPECT_TRUE(Is(tok.error(), ErrEOF)) << tok.error().Message();
  // The status was a success, so the failure belongs to decoding and must not look like an answer
  // with an error status.
  EXPECT_EQ(tok.error().As<api::APIError>(), nullptr);
}

TEST(APIClient, CookiesFromLoginGoWithLaterRequestsOfTheSameClientOnly) {
  // The server keeps no record of who signed in and judges each request by its Cookie header
  // alone. A successful listing therefore proves that the client stored the cookie and sent it
  // back.
  LocalService srv([](const SeenRequest& r) {
    if (RequestLine(r).starts_with("POST /api/auth/login")) {
      return Answer(200, R"({"id":"u"})", "Set-Cookie: vorlo_session=abc123; Path=/; HttpOnly\r\n");
    }
    if (r.head.find("Cookie: vorlo_session=abc123") == std::string::npos) {
      return Answer(401, R"({"error":"not signed in"})");
    }
    return Answer(200, "[]");
  });
  api::Client signed_in(srv.Base());
  ASSERT_TRUE(signed_in.Login(kBg, "a@b", "p"));
  auto list = signed_in.ListTunnels(kBg);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());

  // This client has its own cookies and never logged in, so the 401 shows that nothing is shared
  // between client objects.
  auto other = api::Client(srv.Base()).ListTunnels(kBg);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "401 not signed in");
}

TEST(APIClient, DecodesLeniently) {
  // The first tunnel packs in the oddities: a member name in capitals, nulls, an unknown nested
  // member and a created_at that is no date. The second has just an id, so its other fields must
  // keep their defaults. The words after the closing bracket must not spoil the list.
  const std::string tunnels = R"([
    {"id":"t1","NAME":"web","type":"http","subdomain":null,"remote_port":0,"public_port":8080,
     "local_addr":"127.0.0.1:3000","status":"online","lease_status":"active",
     "expires_at":"2027-01-02T03:04:05Z","release_after":null,"suspended_at":"2026-12-01T00:00:00+08:00",
     "runnable":true,"public_url":"http://web.example.com","created_at":"yesterday","extra":{"x":[1]}},
    {"id":"t2"}
  ] trailing words)";
  LocalService srv([&](const SeenRequest& r) {
    const std::string line = RequestLine(r);
    if (line.starts_with("GET /api/tunnels")) return Answer(200, tunnels);
    if (line.starts_with("GET /api/auth/me")) return Answer(200, R"({"id":"u","tunnel_limit":3})");
    if (line.starts_with("GET /api/client/updates")) {
      return Answer(200, R"({"version":"1.5.0","platforms":{"windows-amd64":{"url":"u","sha256":"ab"}}})");
    }
    return Answer(200, "null");
  });
  api::Client c(srv.Base());
  auto list = c.ListTunnels(kBg);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const api::Tunnel& t = (*list)[0];
  EXPECT_EQ(t.Name, "web");
  EXPECT_EQ(t.Subdomain, "");
  EXPECT_EQ(t.PublicPort, 8080);
  EXPECT_EQ(t.ExpiresAt.FormatRFC3339(), "2027-01-02T03:04:05Z");
  EXPECT_FALSE(t.ReleaseAfter.has_value());
  ASSERT_TRUE(t.SuspendedAt.has_value());
  // Midnight on 1 December at +08:00 is eight hours earlier in UTC, 16:00 on 30 November. The
  // conversion is explicit so that the check does not depend on the offset the decoded time keeps.
  EXPECT_EQ(t.SuspendedAt->UTC().FormatRFC3339(), "2026-11-30T16:00:00Z");
  // This member is missing from the answer while release_after is null; both must end up without a
  // value.
  EXPECT_FALSE(t.ReleasedAt.has_value());
  EXPECT_TRUE(t.Runnable);
  EXPECT_EQ(t.CreatedAt, "yesterday");
  EXPECT_EQ((*list)[1].ID, "t2");
  // ExpiresAt is not optional, so a missing member shows as the zero time.
  EXPECT_TRUE((*list)[1].ExpiresAt.IsZero());

  // The account's limits are texts: a number does not decode.
  auto me = c.CurrentUser(kBg);
  ASSERT_FALSE(me);
  // The server answered 200 with a numeric tunnel_limit, so the error comes from decoding and
  // carries no APIError.
  EXPECT_EQ(me.error().As<api::APIError>(), nullptr);

  auto rel = c.LatestRelease(kBg);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->Platforms.at("windows-amd64").SHA256, "ab");

  // null is an empty answer, not an error.
  auto v = c.VerificationStatus(kBg);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "");
}

TEST(APIClient, NullTunnelListIsEmpty) {
  LocalService srv([](const SeenRequest&) { return Answer(200, "null"); });
  auto list = api::Client(srv.Base()).ListTunnels(kBg);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

TEST(APIClient, TransportFailuresNameMethodAndPath) {
  // A server that never answers, with a short time-out in place of the 30 seconds.
  LocalService silent([](const SeenRequest&) { return std::string(); });
  // The context has no deadline of its own, so the 200 ms given to the constructor is what ends
  // the wait. It must surface as ErrDeadlineExceeded under the method and path.
  auto slow = api::Client(silent.Base(), 200ms).CreateToken(kBg, "x");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("POST /api/client-tokens: context deadline exceeded"))
      << slow.error().Message();
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded));

  // A cancelled context.
  Context done = kBg.WithCancel();
  // Cancelled before the call, so the request must fail with the cancellation and not wait for the
  // silent server. Here the whole message is compared, not just its start.
  done.Cancel();
  auto cancelled = api::Client(silent.Base()).ListTunnels(done);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "GET /api/tunnels: context canceled");

  // Nobody listening.
  int port = 0;
  { LocalService gone([](const SeenRequest&) { return std::string(); }); port = gone.Port(); }
  auto refused = api::Client("http://127.0.0.1:" + std::to_string(port)).Login(kBg, "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("POST /api/auth/login: ")) << refused.error().Message();

  // A base URL that cannot make a request fails before anything is sent.
  auto bad = api::Client("").ListTunnels(kBg);
  ASSERT_FALSE(bad);
  // With an empty base the URL is just "/api/tunnels", which names no host. The message therefore
  // starts with the parse error and not with the method and path seen in the transport failures.
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"/api/tunnels\"")) << bad.error().Message();
}
