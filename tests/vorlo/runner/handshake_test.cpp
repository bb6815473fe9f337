#include "vorlo/runner/handshake.h"

#include <gtest/gtest.h>

#include "local_services.h"

using namespace vorlo;
using namespace vorlo::runner;
using testsupport::Answer;
using testsupport::SeenRequest;
using testsupport::LocalService;
using Ids = std::vector<std::string>;

TEST(Handshake, RequestAndLenientAnswer) {
  LocalService srv([](const SeenRequest&) {
    // Keys in other letter case, unknown keys, a null member and trailing bytes after the value.
    return Answer(200, R"({"SERVER_ADDR":"kiv.example:7000","client_token":"st","extra":1,)"
                       R"("proxies":[{"Name":"web","type":"http","subdomain":"app","local_addr":"127.0.0.1:80",)"
                       R"("metas":{"tunnel_id":"t1"},"display_name":null}]} trailing garbage)");
  });
  auto r = Handshake(srv.Base() + "//", "tok en", Ids{"id-1", "id-2"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ServerAddr, "kiv.example:7000");
  EXPECT_EQ(r->ClientToken, "st");
  ASSERT_EQ(r->Proxies.size(), 1u);
  EXPECT_EQ(r->Proxies[0].Name, "web");
  EXPECT_EQ(r->Proxies[0].Subdomain, "app");
  EXPECT_EQ(r->Proxies[0].DisplayName, "");
  EXPECT_EQ(r->Proxies[0].RemotePort, 0);
  EXPECT_EQ(r->Proxies[0].Metas.at("tunnel_id"), "t1");

  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/client/handshake HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nAuthorization: Bearer tok en\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Cookie"), std::string::npos);
  EXPECT_EQ(seen[0].body, R"({"tunnels":["id-1","id-2"]})");

  // Without a list the value is null; a present but empty list is [].
  ASSERT_TRUE(Handshake(srv.Base(), "t", std::nullopt).has_value());
  EXPECT_EQ(srv.Seen().back().body, R"({"tunnels":null})");
  ASSERT_TRUE(Handshake(srv.Base(), "t", std::vector<std::string>{}).has_value());
  EXPECT_EQ(srv.Seen().back().body, R"({"tunnels":[]})");
}

// A token that would end the Authorization header and start another is refused before any
// request, and the error does not repeat the token.
TEST(Handshake, TokenWithAControlCharacterIsRefusedBeforeAnyRequest) {
  LocalService srv([](const SeenRequest&) { return Answer(200, "{}"); });
  const std::pair<std::string, std::string> cases[] = {
      {std::string("secret\r\nX-Injected: 1"), "0x0D at position 7"},
      {std::string("secret\nX: 1"), "0x0A at position 7"},
      {std::string("\tsecret"), "0x09 at position 1"},
      {std::string("sec\x7f"), "0x7F at position 4"},
      {std::string("se\0cret", 7), "0x00 at position 3"},
  };
  for (const auto& [token, where] : cases) {
    auto r = Handshake(srv.Base(), token, Ids{"a"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid client token: control character " + where +
                                       "; run \"vorlo setup\" again or pass the token as issued");
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(srv.Seen().empty());
  // Printable text, spaces and non-ASCII letters are left to the service to judge.
  EXPECT_FALSE(CheckClientToken("tok en-\xc3\xa9_~"));
}

TEST(Handshake, FailuresCarryTheirReason) {
  struct Case {
    std::string answer;
    std::string error;
    bool prefix_only = false;  // the decoder's own wording is not ours to fix
  };
  const Case cases[] = {
      {Answer(403, "  client token is not valid for tunnel x \n"),
       "handshake 403: client token is not valid for tunnel x"},
      {Answer(201, R"({"server_addr":"a:1"})"), R"(handshake 201: {"server_addr":"a:1"})"},
      {Answer(500, ""), "handshake 500: "},
      {Answer(200, ""), "decode handshake: EOF"},
      {Answer(200, " \n"), "decode handshake: EOF"},
      {Answer(200, R"({"server_addr":7000})"), "decode handshake: ", true},
      {Answer(200, R"({"proxies":[{"name":"a")"), "decode handshake: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    LocalService srv([&](const SeenRequest&) { return c.answer; });
    auto r = Handshake(srv.Base(), "t", Ids{"a"});
    ASSERT_FALSE(r.has_value());
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      EXPECT_GT(r.error().Message().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // An empty body is the decoder's end of input, kept inspectable.
  LocalService empty([](const SeenRequest&) { return Answer(200, ""); });
  EXPECT_TRUE(Is(Handshake(empty.Base(), "t", Ids{"a"}).error(), ErrEOF));
}

TEST(Handshake, TransportFailuresAndTimeOut) {
  // Nothing listens on the port of a closed server.
  int port;
  {
    LocalService gone([](const SeenRequest&) { return Answer(200, "{}"); });
    port = gone.Port();
  }
  auto refused = Handshake("http://127.0.0.1:" + std::to_string(port), "t", Ids{"a"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("handshake request: ")) << refused.error().Message();

  LocalService silent([](const SeenRequest&) { return std::string(); });
  auto slow = Handshake(silent.Base(), "t", Ids{"a"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Message().starts_with("handshake request: ")) << slow.error().Message();
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded));

  // A URL that cannot be parsed fails before any request, without the transport prefix.
  auto bad = Handshake("http://[::1", "t", Ids{"a"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"http://[::1/api/client/handshake\": "))
      << bad.error().Message();
}
