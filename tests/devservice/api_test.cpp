// The dev service's HTTP API, driven over loopback against the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace devtest;
namespace json = boost::json;

namespace {

// The service takes IDs in lower case only, and the tests compare these constants with its answers
// byte for byte.
constexpr const char* kSsh = "11111111-2222-4333-8444-555555555555";
constexpr const char* kWeb = "11111111-2222-4333-8444-666666666666";
constexpr const char* kSeedToken = "seed-token-1";

// Starts most tests with the same data. Both tunnels and the token end up with ann, the first
// user, while bob owns nothing and serves as the stranger. display stands last in its flag because
// its value holds a comma, and the handshake test expects "Home, SSH" back whole.
std::vector<std::string> SeedArgs() {
  return {"--user", "ann@example.com:secret-pw", "--user", "bob@example.com:bob-pw",
          "--token", kSeedToken,
          "--tunnel", std::string("id=") + kSsh + ",type=tcp,name=ssh,local=127.0.0.1:22,remote=42022,display=Home, SSH",
          "--tunnel", std::string("id=") + kWeb + ",type=http,name=web,local=127.0.0.1:8080,subdomain=web"};
}

// Gives "" when the value is not an object, the key is absent or its value is not a string, so a
// field sent as a number fails a comparison with text. The result is a copy and outlives the JSON
// it came from, which lets callers pass a temporary.
std::string Str(const json::value& v, const char* key) {
  auto* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

// The session cookie stays with h, so later calls through the same Http are signed in. The object
// keeps its insertion order, which matters here: the service answers 400 when password comes
// before email.
Response SignIn(Http& h, const DevService& s, const std::string& email = "ann@example.com",
                const std::string& pw = "secret-pw") {
  return h.PostJSON(s.api() + "/api/auth/login",
                    json::serialize(json::object{{"email", email}, {"password", pw}}));
}

// Takes the body as raw text so that a test decides the exact list of tunnels. The bearer token is
// sent with this one request and is not kept in h.
Response Handshake(Http& h, const DevService& s, const std::string& token, const std::string& body) {
  return h.PostJSON(s.api() + "/api/client/handshake", body, {"Authorization: Bearer " + token});
}

// Builds a secret of the length the device and redeem endpoints accept. fill must be an upper-case
// base32 character: 'a' and '1' are refused with 400, and so is a string of 51.
std::string Secret52(char fill) { return std::string(52, fill); }

// Writes the keys in the order the service demands, device_code before exchange_key. Start
// requests carry the label, polls pass false to leave it out. The values are not escaped, so they
// must hold no quotes or backslashes.
std::string DeviceBody(const std::string& code, const std::string& key, bool with_label = true) {
  std::string b = "{\"device_code\":\"" + code + "\",\"exchange_key\":\"" + key + "\"";
  if (with_label) b += ",\"label\":\"build-agent\"";
  return b + "}";
}

}  // namespace

// Follows one session from sign-in to logout, with a second client that never signs in as the
// control.
TEST(DevServiceApi, CookieSignInGuardsTheAccountEndpoints) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http anon, h;

  EXPECT_EQ(anon.Get(s.api() + "/api/tunnels").status, 401);
  EXPECT_EQ(anon.Get(s.api() + "/api/auth/me").status, 401);

  Response login = SignIn(h, s);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.headers["set-cookie"].find("vorlo_session="), std::string::npos);
  EXPECT_NE(login.headers["set-cookie"].find("HttpOnly"), std::string::npos);

  Response me = h.Get(s.api() + "/api/auth/me");
  ASSERT_EQ(me.status, 200);
  // The 2 expected for tunnel_used is the two --tunnel flags of SeedArgs. Str gives "" for a
  // number, so these checks also pin the string type.
  json::value v = me.Json();
  EXPECT_EQ(Str(v, "email"), "ann@example.com");
  // Limits are JSON strings, not numbers.
  EXPECT_EQ(Str(v, "tunnel_used"), "2");
  EXPECT_FALSE(Str(v, "tunnel_limit").empty());

  // The session belongs to the client that signed in, not to others.
  EXPECT_EQ(anon.Get(s.api() + "/api/tunnels").status, 401);

  EXPECT_EQ(h.Do("POST", s.api() + "/api/auth/logout").status, 204);
  EXPECT_EQ(h.Get(s.api() + "/api/auth/me").status, 401);
  // Logout itself needs a live session, so the second one is refused instead of answering 204
  // again.
  EXPECT_EQ(h.Do("POST", s.api() + "/api/auth/logout").status, 401);

  // The log names requests but never carries the password or the session value.
  std::string log = s.Log();
  // Finding the login request first shows that the log was really captured; without it, the
  // missing password below would prove nothing.
  EXPECT_NE(log.find("path=/api/auth/login status=200"), std::string::npos);
  EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

// A wrong password and an unknown account must give the same status and message, so the answer
// does not reveal which addresses have an account. The 400 cases pin how strict the body reader
// is: key order, key case, value types and nothing after the closing brace.
TEST(DevServiceApi, SignInRejectsBadCredentialsAndBadBodies) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http h;
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    long status;
    std::string error_part;
  } cases[] = {
      {"wrong password", R"({"email":"ann@example.com","password":"nope"})", "application/json", 401, "invalid email or password"},
      {"unknown account", R"({"email":"zed@example.com","password":"secret-pw"})", "application/json", 401, "invalid email or password"},
      {"other user's password", R"({"email":"ann@example.com","password":"bob-pw"})", "application/json", 401, "invalid email or password"},
      {"truncated JSON", R"({"email":"ann@example.com",)", "application/json", 400, "invalid JSON body"},
      {"trailing garbage", R"({"email":"ann@example.com","password":"secret-pw"} x)", "application/json", 400, "invalid JSON body"},
      {"array body", R"(["ann@example.com"])", "application/json", 400, "must be an object"},
      {"keys out of order", R"({"password":"secret-pw","email":"ann@example.com"})", "application/json", 400, "must come before"},
      {"upper-case key", R"({"Email":"ann@example.com","password":"secret-pw"})", "application/json", 400, "unknown field \"Email\""},
      {"number password", R"({"email":"ann@example.com","password":5})", "application/json", 400, "must be a string"},
      {"missing password", R"({"email":"ann@example.com"})", "application/json", 400, "\"password\" is required"},
      {"form body", "email=ann%40example.com&password=secret-pw", "application/x-www-form-urlencoded", 415, "application/json"},
  };
  for (const auto& c : cases) {
    // Do is used in place of PostJSON so that each case can choose its own content type.
    Response r = h.Do("POST", s.api() + "/api/auth/login", c.body, {"Content-Type: " + c.content_type});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.Error().find(c.error_part), std::string::npos) << c.name << ": " << r.body;
    EXPECT_TRUE(r.headers["set-cookie"].empty()) << c.name;
  }
  // One client made all the requests above, so a session opened by any of them would show up here
  // as a 200.
  EXPECT_EQ(h.Get(s.api() + "/api/tunnels").status, 401);
}

// Walks through the life of a tunnel. The counts build on each other: two seeded, two created, one
// deleted, so the order of the steps matters.
TEST(DevServiceApi, TunnelsListCreateAndDelete) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http h, bob;
  ASSERT_EQ(SignIn(h, s).status, 200);
  ASSERT_EQ(SignIn(bob, s, "bob@example.com", "bob-pw").status, 200);

  json::value list = h.Get(s.api() + "/api/tunnels").Json();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  // ssh refers into list, so list has to stay alive and unchanged for these checks. The tunnels
  // are expected in the order of the --tunnel flags.
  const auto& ssh = list.as_array()[0].as_object();
  EXPECT_EQ(ssh.at("id").as_string(), kSsh);
  EXPECT_EQ(ssh.at("type").as_string(), "tcp");
  EXPECT_EQ(ssh.at("remote_port").as_int64(), 42022);
  EXPECT_EQ(ssh.at("public_url").as_string(), "tcp://localhost:42022");
  EXPECT_TRUE(ssh.at("release_after").is_null());
  EXPECT_TRUE(ssh.at("runnable").as_bool());
  const auto& web = list.as_array()[1].as_object();
  std::string vhost_port = s.vhost().substr(s.vhost().rfind(':') + 1);
  EXPECT_EQ(web.at("public_url").as_string(), "http://web.localhost:" + vhost_port);

  // Another account sees none of them.
  json::value bobs = bob.Get(s.api() + "/api/tunnels").Json();
  ASSERT_TRUE(bobs.is_array());
  EXPECT_TRUE(bobs.as_array().empty());

  // Create: only type and local_addr are needed.
  Response created = h.PostJSON(s.api() + "/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:5432"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::value t = created.Json();
  std::string id = Str(t, "id");
  EXPECT_EQ(id.size(), 36u);
  // The lambda lower-cases a copy, so the two match only if the ID has no upper-case letters. The
  // handshake refuses IDs that have them.
  EXPECT_EQ(id, [&] { std::string l = id; for (auto& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
  // The request named no remote port, so the service must have picked one; its exact value is left
  // open.
  EXPECT_GT(t.at("remote_port").as_int64(), 0);
  EXPECT_EQ(Str(t, "local_addr"), "127.0.0.1:5432");

  Response http_t = h.PostJSON(s.api() + "/api/tunnels",
                               R"({"type":"http","name":"blog","subdomain":"blog","local_addr":"127.0.0.1:3000"})");
  ASSERT_EQ(http_t.status, 201) << http_t.body;
  EXPECT_EQ(Str(http_t.Json(), "public_url"), "http://blog.localhost:" + vhost_port);
  // Two seeded tunnels plus the two just created.
  EXPECT_EQ(h.Get(s.api() + "/api/tunnels").Json().as_array().size(), 4u);

  struct Case {
    const char* name;
    const char* body;
    long status;
  } bad[] = {
      {"udp", R"({"type":"udp","local_addr":"127.0.0.1:53"})", 400},
      {"upper-case type", R"({"type":"TCP","local_addr":"127.0.0.1:53"})", 400},
      {"empty name sent", R"({"type":"tcp","name":"","local_addr":"127.0.0.1:53"})", 400},
      {"empty subdomain sent", R"({"type":"http","subdomain":"","local_addr":"127.0.0.1:53"})", 400},
      {"subdomain on tcp", R"({"type":"tcp","subdomain":"x","local_addr":"127.0.0.1:53"})", 400},
      {"port is a service name", R"({"type":"tcp","local_addr":"localhost:http"})", 400},
      {"no local_addr", R"({"type":"tcp"})", 400},
      {"local_addr before type", R"({"local_addr":"127.0.0.1:53","type":"tcp"})", 400},
      {"subdomain taken", R"({"type":"http","subdomain":"web","local_addr":"127.0.0.1:53"})", 409},
      {"name taken", R"({"type":"tcp","name":"ssh","local_addr":"127.0.0.1:53"})", 409},
  };
  // The 400 cases are malformed or contradictory requests. The two 409 cases are well formed but
  // ask for the subdomain web and the name ssh, which the seeded tunnels already hold.
  for (const auto& c : bad) {
    Response r = h.PostJSON(s.api() + "/api/tunnels", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(r.Error().empty()) << c.name;
  }

  // Delete: only the owner, only once.
  EXPECT_EQ(bob.Do("DELETE", s.api() + "/api/tunnels/" + id).status, 404);
  EXPECT_EQ(h.Do("DELETE", s.api() + "/api/tunnels/" + id).status, 204);
  EXPECT_EQ(h.Do("DELETE", s.api() + "/api/tunnels/" + id).status, 404);
  // Four minus the deleted one; the count also shows that none of the refused requests left a
  // tunnel behind.
  EXPECT_EQ(h.Get(s.api() + "/api/tunnels").Json().as_array().size(), 3u);
}

// The seeded tunnels count towards the limit: two of three are taken at the start, the first
// create fills the third place and the next gets 403.
TEST(DevServiceApi, TunnelLimitIsEnforced) {
  auto args = SeedArgs();
  args.insert(args.end(), {"--tunnel-limit", "3"});
  DevService s(args);
  ASSERT_TRUE(s.ok()) << s.Log();
  Http h;
  ASSERT_EQ(SignIn(h, s).status, 200);
  EXPECT_EQ(h.PostJSON(s.api() + "/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:1"})").status, 201);
  Response r = h.PostJSON(s.api() + "/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:2"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "tunnel limit reached");
}

// Creates a token in a signed-in session, uses it from a client without cookies, then revokes it
// and checks that the same handshake fails.
TEST(DevServiceApi, ClientTokenDrivesTheHandshake) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http h;
  ASSERT_EQ(SignIn(h, s).status, 200);
  // The angle brackets check that a label comes back unchanged, neither stripped nor left escaped.
  Response tok = h.PostJSON(s.api() + "/api/client-tokens", R"({"label":"laptop <home>"})");
  ASSERT_EQ(tok.status, 201) << tok.body;
  std::string secret = Str(tok.Json(), "token");
  std::string token_id = Str(tok.Json(), "id");
  EXPECT_EQ(Str(tok.Json(), "label"), "laptop <home>");
  // Stops the test on an empty secret too, which the log search at the end relies on: an empty
  // string is found in any text.
  ASSERT_GE(secret.size(), 32u);

  Http client;  // no cookies: the bearer token is the only credential
  Response hs = Handshake(client, s, secret, std::string("{\"tunnels\":[\"") + kSsh + "\",\"" + kWeb + "\"]}");
  ASSERT_EQ(hs.status, 200) << hs.body;
  // a holds the object itself because proxies, p0 and p1 below refer into it and must outlast this
  // statement.
  json::object a = hs.Json().as_object();
  EXPECT_EQ(a.at("server_addr").as_string(), s.tunnel());
  std::string server_token(a.at("client_token").as_string());
  EXPECT_FALSE(server_token.empty());
  // The handshake hands out a separate token for the tunnel server; the account's own secret must
  // not be passed on in its place.
  EXPECT_NE(server_token, secret);
  const auto& proxies = a.at("proxies").as_array();
  ASSERT_EQ(proxies.size(), 2u);
  const auto& p0 = proxies[0].as_object();
  EXPECT_EQ(p0.at("type").as_string(), "tcp");
  EXPECT_EQ(p0.at("name").as_string(), "ssh");
  EXPECT_EQ(p0.at("display_name").as_string(), "Home, SSH");
  EXPECT_EQ(p0.at("remote_port").as_int64(), 42022);
  EXPECT_EQ(p0.at("local_addr").as_string(), "127.0.0.1:22");
  EXPECT_EQ(p0.at("public_url").as_string(), "tcp://localhost:42022");
  // Each proxy carries only the field of its type: remote_port for tcp, subdomain for http. The
  // other key must be absent, not null or empty.
  EXPECT_FALSE(p0.contains("subdomain"));
  const auto& p1 = proxies[1].as_object();
  EXPECT_EQ(p1.at("type").as_string(), "http");
  EXPECT_EQ(p1.at("subdomain").as_string(), "web");
  EXPECT_FALSE(p1.contains("remote_port"));
  EXPECT_EQ(p1.at("metas").at("tunnel_id").as_string(), kWeb);

  // The seeded token works as well, for the tunnels in the request order.
  Response seeded = Handshake(client, s, kSeedToken, std::string("{\"tunnels\":[\"") + kWeb + "\"]}");
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  EXPECT_EQ(seeded.Json().at("proxies").as_array()[0].at("name").as_string(), "web");

  // Revoking the token ends its handshakes.
  EXPECT_EQ(h.Do("DELETE", s.api() + "/api/client-tokens/" + token_id).status, 204);
  EXPECT_EQ(h.Do("DELETE", s.api() + "/api/client-tokens/" + token_id).status, 404);
  // The same secret was accepted above, so the 401 here can only come from the revocation.
  Response revoked = Handshake(client, s, secret, std::string("{\"tunnels\":[\"") + kSsh + "\"]}");
  EXPECT_EQ(revoked.status, 401);

  // Tokens are stored as digests only: the log and the state never show the secret.
  EXPECT_EQ(s.Log().find(secret), std::string::npos);
}

// Sends requests that each break one rule and expects a status and a non-empty error for each. The
// statuses separate the causes: 401 for the credential, 415 for the content type, 400 for the body
// and 404 for a tunnel the account cannot see.
TEST(DevServiceApi, HandshakeRefusesBadRequests) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http bob, client;
  ASSERT_EQ(SignIn(bob, s, "bob@example.com", "bob-pw").status, 200);
  std::string bobs_token = Str(bob.PostJSON(s.api() + "/api/client-tokens", R"({"label":"b"})").Json(), "token");
  // With an empty token, the case of the other account's tunnel would fail for its credential and
  // never reach the ownership check.
  ASSERT_FALSE(bobs_token.empty());
  // A body that is valid for the seeded token, so the cases that change only the headers can fail
  // for no other reason.
  std::string one = std::string("{\"tunnels\":[\"") + kSsh + "\"]}";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    long status;
  } cases[] = {
      {"no authorization", {"Content-Type: application/json"}, one, 401},
      {"basic scheme", {"Content-Type: application/json", std::string("Authorization: Basic ") + kSeedToken}, one, 401},
      {"lower-case bearer", {"Content-Type: application/json", std::string("Authorization: bearer ") + kSeedToken}, one, 401},
      {"unknown token", {"Content-Type: application/json", "Authorization: Bearer nope"}, one, 401},
      {"no content type", {std::string("Authorization: Bearer ") + kSeedToken, "Content-Type:"}, one, 415},
      {"null list", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, R"({"tunnels":null})", 400},
      {"empty list", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, R"({"tunnels":[]})", 400},
      {"upper-case ID", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, R"({"tunnels":["11111111-2222-4333-8444-55555555555A"]})", 400},
      {"ID as number", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, R"({"tunnels":[5]})", 400},
      {"unknown tunnel", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, R"({"tunnels":["11111111-2222-4333-8444-000000000000"]})", 404},
      {"twice the same", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, std::string("{\"tunnels\":[\"") + kSsh + "\",\"" + kSsh + "\"]}", 400},
      {"other account's tunnel", {"Content-Type: application/json", "Authorization: Bearer " + bobs_token}, one, 404},
      {"wrong key", {"Content-Type: application/json", std::string("Authorization: Bearer ") + kSeedToken}, std::string("{\"tunnel_ids\":[\"") + kSsh + "\"]}", 400},
  };
  for (const auto& c : cases) {
    // The full header list comes from the case, since some cases leave out or alter the headers
    // that Handshake would send.
    Response r = client.Do("POST", s.api() + "/api/client/handshake", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(r.Error().empty()) << c.name;
  }
}

// Arms the fault from the command line, checks that the handshake still succeeds but late, and
// then that the fault is gone after one use.
TEST(DevServiceApi, HandshakeDelayFaultHoldsOneAnswer) {
  auto args = SeedArgs();
  args.insert(args.end(), {"--fault", "handshake-delay,after=0.4"});
  DevService s(args);
  ASSERT_TRUE(s.ok()) << s.Log();
  Http client;
  std::string one = std::string("{\"tunnels\":[\"") + kSsh + "\"]}";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Handshake(client, s, kSeedToken, one).status, 200);
  // Only a lower bound is checked, so a slow machine cannot fail the test. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  // The fault was used up; the dev endpoint shows nothing armed.
  json::value faults = client.Get(s.api() + "/dev/faults").Json();
  EXPECT_TRUE(faults.at("faults").as_array().empty());
  // An unknown fault name is refused when it is sent, not silently ignored.
  EXPECT_EQ(client.PostJSON(s.api() + "/dev/faults", R"({"fault":"no-such-fault"})").status, 400);
}

// Plays the whole login: start registers a device code with its exchange key, polls answer 202
// until someone approves the user code, one poll then delivers the profile, and later polls get
// 410. The poll interval is set to 0 because the polls follow each other at once and would
// otherwise be answered with 429.
TEST(DevServiceApi, DeviceLoginFlow) {
  auto args = SeedArgs();
  args.insert(args.end(), {"--device-poll-interval", "0"});
  DevService s(args);
  ASSERT_TRUE(s.ok()) << s.Log();
  Http agent, dev;
  std::string code = Secret52('A'), key = Secret52('B');

  Response start = agent.PostJSON(s.api() + "/api/agent/device/start", DeviceBody(code, key));
  ASSERT_EQ(start.status, 200) << start.body;
  std::string user_code = Str(start.Json(), "user_code");
  EXPECT_EQ(user_code.size(), 9u);
  EXPECT_EQ(Str(start.Json(), "verification_uri_complete"), s.api() + "/device?user_code=" + user_code);
  EXPECT_FALSE(Str(start.Json(), "expires_at").empty());
  // A repeated start with the same pair answers the same request.
  EXPECT_EQ(Str(agent.PostJSON(s.api() + "/api/agent/device/start", DeviceBody(code, key)).Json(), "user_code"), user_code);
  // The same device code with another key is someone else's.
  EXPECT_EQ(agent.PostJSON(s.api() + "/api/agent/device/start", DeviceBody(code, Secret52('C'))).status, 409);

  // The same body is sent three times, before approval, after it and after delivery, so its
  // changing status shows the state of the request: 202, 200, 410.
  std::string poll = DeviceBody(code, key, false);
  EXPECT_EQ(agent.PostJSON(s.api() + "/api/agent/device/poll", poll).status, 202);
  // A known code with the wrong key gives 403, an unknown code gives 404. Neither may disturb the
  // pending request, which is approved next.
  EXPECT_EQ(agent.PostJSON(s.api() + "/api/agent/device/poll", DeviceBody(code, Secret52('C'), false)).status, 403);
  EXPECT_EQ(agent.PostJSON(s.api() + "/api/agent/device/poll", DeviceBody(Secret52('D'), key, false)).status, 404);

  // The approval names the tunnel; the agent never asked for one and learns it from the profile.
  EXPECT_EQ(dev.PostJSON(s.api() + "/dev/device/approve",
                         "{\"user_code\":\"" + user_code + "\",\"tunnel_id\":\"" + kWeb + "\"}").status, 200);
  Response done = agent.PostJSON(s.api() + "/api/agent/device/poll", poll);
  ASSERT_EQ(done.status, 200) << done.body;
  json::value profile = done.Json();
  EXPECT_EQ(Str(profile, "tunnel_id"), kWeb);
  EXPECT_FALSE(Str(profile, "token_id").empty());
  EXPECT_FALSE(Str(profile, "expires_at").empty());
  std::string token = Str(profile, "token");

  // The profile's token is good for its tunnel only.
  Http client;
  EXPECT_EQ(Handshake(client, s, token, std::string("{\"tunnels\":[\"") + kWeb + "\"]}").status, 200);
  // The ssh tunnel belongs to the same account, so the token's own scope is what refuses it. That
  // gives 403, unlike the 404 for a tunnel of another account.
  EXPECT_EQ(Handshake(client, s, token, std::string("{\"tunnels\":[\"") + kSsh + "\"]}").status, 403);

  // A completed login is not handed out twice.
  EXPECT_EQ(agent.PostJSON(s.api() + "/api/agent/device/poll", poll).status, 410);
}

// Runs two requests side by side: A is denied, B is left pending until its lifetime of one second
// runs out.
TEST(DevServiceApi, DeviceLoginDeniedExpiredAndTooFast) {
  auto args = SeedArgs();
  args.insert(args.end(), {"--device-ttl", "1"});
  DevService s(args);
  ASSERT_TRUE(s.ok()) << s.Log();
  Http agent;
  // The letter stands for one login request: start and poll with the same letter send the same
  // device code, and the exchange key is the same throughout.
  auto start = [&](char c) {
    return agent.PostJSON(s.api() + "/api/agent/device/start", DeviceBody(Secret52(c), Secret52('K')));
  };
  auto poll = [&](char c) {
    return agent.PostJSON(s.api() + "/api/agent/device/poll", DeviceBody(Secret52(c), Secret52('K'), false));
  };

  std::string denied_code = Str(start('A').Json(), "user_code");
  // B's lifetime begins here, so the checks that expect it to be pending must come before the
  // sleep.
  ASSERT_EQ(Str(start('B').Json(), "user_code").size(), 9u);
  EXPECT_EQ(agent.PostJSON(s.api() + "/dev/device/deny", "{\"user_code\":\"" + denied_code + "\"}").status, 200);
  EXPECT_EQ(poll('A').status, 403);
  // Polls closer together than the interval (5 s by default) are told to slow down.
  EXPECT_EQ(poll('B').status, 202);
  // Follows the accepted poll at once, well inside the interval. A was polled only once, so its
  // 403 is not affected by this rule.
  EXPECT_EQ(poll('B').status, 429);

  // Slightly longer than the --device-ttl of 1 s, so B has surely expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // This poll also comes within 5 s of the earlier ones, so 410 in place of 429 shows that expiry
  // is checked before the interval.
  EXPECT_EQ(poll('B').status, 410);
  // Starting again with the same pair does not revive an expired request; a new login needs a new
  // device code.
  EXPECT_EQ(start('B').status, 410);

  struct Case {
    const char* name;
    std::string body;
  } bad[] = {
      {"short device code", DeviceBody(std::string(51, 'A'), Secret52('K'))},
      {"lower-case secret", DeviceBody(Secret52('a'), Secret52('K'))},
      {"digit outside base32", DeviceBody(Secret52('1'), Secret52('K'))},
      {"keys out of order", "{\"exchange_key\":\"" + Secret52('K') + "\",\"device_code\":\"" + Secret52('E') + "\"}"},
      {"label too long", "{\"device_code\":\"" + Secret52('E') + "\",\"exchange_key\":\"" + Secret52('K') + "\",\"label\":\"" + std::string(65, 'x') + "\"}"},
  };
  // Each body breaks one rule, such as a device code of 51 characters or a label of 65. All must
  // be refused at the start, before a user code is given out.
  for (const auto& c : bad) {
    EXPECT_EQ(agent.PostJSON(s.api() + "/api/agent/device/start", c.body).status, 400) << c.name;
  }
}

// No approve call is made here, so the 200 at the first poll comes from the flag alone. The
// default poll interval does no harm because there is just one poll.
TEST(DevServiceApi, AutoApproveHandsOutTheProfileAtTheFirstPoll) {
  auto args = SeedArgs();
  args.insert(args.end(), {"--auto-approve", kSsh});
  DevService s(args);
  ASSERT_TRUE(s.ok()) << s.Log();
  Http agent;
  ASSERT_EQ(agent.PostJSON(s.api() + "/api/agent/device/start", DeviceBody(Secret52('A'), Secret52('B'))).status, 200);
  Response r = agent.PostJSON(s.api() + "/api/agent/device/poll", DeviceBody(Secret52('A'), Secret52('B'), false));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.Json(), "tunnel_id"), kSsh);
}

// The first redeem ties the code to its exchange key. After that the same key may redeem again and
// gets a fresh token, while any other key is refused.
TEST(DevServiceApi, OneTimeCodeIsBoundToTheFirstExchangeKey) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http dev, agent, client;
  Response made = dev.PostJSON(s.api() + "/dev/codes", std::string("{\"tunnel_id\":\"") + kSsh + "\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string code = Str(made.Json(), "code");
  // The 8 characters of the prefix vorboot_ and a secret of 52.
  ASSERT_EQ(code.size(), 60u);
  EXPECT_EQ(code.substr(0, 8), "vorboot_");

  // Varies only the code and the key; the label stays the same, so it cannot explain a difference
  // between two answers.
  auto redeem = [&](const std::string& c, const std::string& key) {
    return agent.PostJSON(s.api() + "/api/agent/redeem",
                          "{\"code\":\"" + c + "\",\"exchange_key\":\"" + key + "\",\"label\":\"ci\"}");
  };
  Response first = redeem(code, Secret52('K'));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Str(first.Json(), "tunnel_id"), kSsh);
  std::string token1 = Str(first.Json(), "token");
  std::string one = std::string("{\"tunnels\":[\"") + kSsh + "\"]}";
  EXPECT_EQ(Handshake(client, s, token1, one).status, 200);

  // Another machine cannot use it.
  Response foreign = redeem(code, Secret52('L'));
  EXPECT_EQ(foreign.status, 401);

  // The same machine retrying (its answer was lost) gets a new token; the old one stops working.
  Response retry = redeem(code, Secret52('K'));
  ASSERT_EQ(retry.status, 200) << retry.body;
  std::string token2 = Str(retry.Json(), "token");
  EXPECT_NE(token1, token2);
  // token1 passed this very handshake above, so the 401 shows that the retry replaced it and did
  // not merely add a second token.
  EXPECT_EQ(Handshake(client, s, token1, one).status, 401);
  EXPECT_EQ(Handshake(client, s, token2, one).status, 200);

  // A negative lifetime puts the expiry in the past, so the test gets an expired code without
  // sleeping.
  std::string expired = Str(dev.PostJSON(s.api() + "/dev/codes", std::string("{\"tunnel_id\":\"") + kSsh + "\",\"ttl_seconds\":-1}").Json(), "code");
  EXPECT_EQ(redeem(expired, Secret52('K')).status, 401);
  // A well-formed code that was never issued gives 401. The next two are malformed and give 400:
  // substr(1) leaves 51 characters after the prefix, and the other has the wrong prefix.
  EXPECT_EQ(redeem("vorboot_" + Secret52('Z'), Secret52('K')).status, 401);
  EXPECT_EQ(redeem("vorboot_" + Secret52('Z').substr(1), Secret52('K')).status, 400);
  EXPECT_EQ(redeem("xxxboot_" + Secret52('Z'), Secret52('K')).status, 400);
  EXPECT_EQ(s.Log().find(code), std::string::npos);
}

TEST(DevServiceApi, RoutingLimitsAndSmallEndpoints) {
  DevService s(SeedArgs());
  ASSERT_TRUE(s.ok()) << s.Log();
  Http h;
  EXPECT_EQ(h.Get(s.api() + "/api/nothing").status, 404);
  Response wrong = h.Do("PUT", s.api() + "/api/tunnels", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(wrong.status, 405);
  // Header names are looked up in lower case, here and for set-cookie in the other tests.
  EXPECT_EQ(wrong.headers["allow"], "GET, POST");
  // The body is 70 * 1024 = 71680 spaces, which is not valid JSON either. The answer must be 413
  // and not 400, so the size is judged before the content.
  Response big = h.PostJSON(s.api() + "/api/auth/login", std::string(70 * 1024, ' '));
  EXPECT_EQ(big.status, 413);

  // This runs before any sign-in, so it also shows that the update information is open to
  // anonymous clients.
  Response upd = h.Get(s.api() + "/api/client/updates");
  ASSERT_EQ(upd.status, 200);
  EXPECT_FALSE(Str(upd.Json(), "version").empty());
  EXPECT_TRUE(upd.Json().at("platforms").is_object());

  // The same request is made without and with a session, so the sign-in between them is what turns
  // 401 into 200.
  EXPECT_EQ(h.Get(s.api() + "/api/verification").status, 401);
  ASSERT_EQ(SignIn(h, s).status, 200);
  Response ver = h.Get(s.api() + "/api/verification");
  ASSERT_EQ(ver.status, 200);
  EXPECT_TRUE(ver.Json().at("providers").is_array());
  EXPECT_TRUE(ver.Json().at("has_paid_order").is_bool());
}

// The first run creates a tunnel and a token and stops; the second gets only the state file and
// must accept the same password, tunnel and token. In between, the file is read to check what it
// stores in plain text.
TEST(DevServiceApi, StateFileKeepsAccountsTunnelsAndTokensAcrossRestarts) {
  std::string dir = MakeTempDir();
  std::string state = dir + "/state.json";
  std::string secret, id;
  {
    // Both runs get the same directory, which the test creates and removes itself, so the state
    // outlives the first service.
    DevService s({"--user", "ann@example.com:secret-pw", "--state", state}, dir);
    ASSERT_TRUE(s.ok()) << s.Log();
    Http h;
    ASSERT_EQ(SignIn(h, s).status, 200);
    id = Str(h.PostJSON(s.api() + "/api/tunnels", R"({"type":"tcp","name":"db","local_addr":"127.0.0.1:5432"})").Json(), "id");
    secret = Str(h.PostJSON(s.api() + "/api/client-tokens", R"({"label":"x"})").Json(), "token");
    ASSERT_FALSE(id.empty());
    // An empty secret would be found in any text, which would make the search of the file below
    // meaningless.
    ASSERT_FALSE(secret.empty());
    // The service has to end before the file is read; the exit code 0 confirms an orderly stop.
    EXPECT_EQ(s.Stop(), 0);
  }
  std::ifstream in(state);
  std::stringstream text;
  text << in.rdbuf();
  // Finding the ID shows that the state was really written, which gives weight to the two searches
  // that must find nothing.
  EXPECT_NE(text.str().find(id), std::string::npos);
  EXPECT_EQ(text.str().find(secret), std::string::npos);
  EXPECT_EQ(text.str().find("secret-pw"), std::string::npos);

  {
    // No --user flag this time, so the account can come only from the state file.
    DevService again({"--state", state}, dir);
    ASSERT_TRUE(again.ok()) << again.Log();
    Http h, client;
    ASSERT_EQ(SignIn(h, again).status, 200);
    ASSERT_EQ(h.Get(again.api() + "/api/tunnels").Json().as_array().size(), 1u);
    // The token is accepted although the file does not hold it in plain text, so what is stored
    // must be enough to check it.
    Response hs = Handshake(client, again, secret, "{\"tunnels\":[\"" + id + "\"]}");
    EXPECT_EQ(hs.status, 200) << hs.body;
  }
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up does not fail the test.
  std::filesystem::remove_all(dir, ec);
}

// Checks the command line through its exit codes, 0 for help and 2 for bad flags, then starts a
// service without any flags to check its default addresses.
TEST(DevServiceCli, HelpBadFlagsAndReadyFile) {
  std::string out;
  EXPECT_EQ(RunDevService({"--help"}, &out), 0);
  EXPECT_NE(out.find("--tunnel-listen"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* part;
  } bad[] = {
      {{"--no-such-flag", "1"}, "unknown flag --no-such-flag"},
      {{"--api-listen", "localhost"}, "host:port"},
      {{"--user", "nobody"}, "EMAIL:PASSWORD"},
      {{"--tunnel", "id=11111111-2222-4333-8444-55555555555A,type=tcp,name=a,local=127.0.0.1:1"}, "canonical"},
      {{"--tunnel", std::string("id=") + kSsh + ",type=udp,name=a,local=127.0.0.1:1"}, "tcp or http"},
      {{"--fault", "explode"}, "unknown fault kind"},
  };
  // The output must name the actual mistake, since exit code 2 alone would not tell a wrong value
  // from an unknown flag.
  for (const auto& c : bad) {
    EXPECT_EQ(RunDevService(c.args, &out), 2) << c.part;
    EXPECT_NE(out.find(c.part), std::string::npos) << out;
  }

  DevService s({});
  ASSERT_TRUE(s.ok()) << s.Log();
  // rfind with position 0 looks only at the start, so a result of 0 means the address begins with
  // this text. By default the three listeners must be on loopback. api() includes the scheme, the
  // other two are plain host:port.
  EXPECT_EQ(s.api().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(s.tunnel().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(s.vhost().rfind("127.0.0.1:", 0), 0u);
  std::string log = s.Log();
  // The harness and the log must agree on each address, so someone reading the log can find the
  // ports in use.
  EXPECT_NE(log.find("service=api addr=" + s.api()), std::string::npos);
  EXPECT_NE(log.find("service=tunnel addr=" + s.tunnel()), std::string::npos);
  EXPECT_NE(log.find("service=vhost addr=" + s.vhost()), std::string::npos);
  EXPECT_EQ(s.Stop(), 0);
}
