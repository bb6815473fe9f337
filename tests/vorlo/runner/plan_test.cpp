/*
 * Checks how a handshake answer is turned into the client configuration, and which error each bad
 * input gives. buildKIVConfig splits the server address, completes the common part with defaults,
 * and converts each proxy by its type without completing it. The first unusable input fails the
 * whole plan with a message that quotes it. Ports go through a strict decimal parser, which has a
 * test of its own at the end.
 */
#include "vorlo/runner/plan.h"

#include <gtest/gtest.h>

using namespace vorlo;
using namespace vorlo::runner;
namespace kc = kiv::config;

namespace {

ProxyCfg Proxy(std::string type, std::string name, std::string local) {
  ProxyCfg p;
  p.Type = std::move(type);
  p.Name = std::move(name);
  p.LocalAddr = std::move(local);
  return p;
}

}  // namespace

TEST(Plan, BuildsCompletedCommonAndRawProxies) {
  HandshakeResponse resp;
  // The brackets only keep the colons of an IPv6 address apart from the port; the result is host
  // "::1" and port 7000.
  resp.ServerAddr = "[::1]:7000";
  resp.ClientToken = "server-token";
  resp.Proxies = {Proxy("tcp", "ssh", "localhost:22"), Proxy("http", "web", ":3000")};
  resp.Proxies[0].RemotePort = 22001;
  resp.Proxies[0].Subdomain = "ignored";
  resp.Proxies[0].Metas = {{"tunnel_id", "t1"}};
  resp.Proxies[1].Subdomain = "app";
  resp.Proxies[1].RemotePort = 9;  // not used by http proxies
  resp.Proxies[1].PublicURL = "http://app.example";

  auto plan = buildKIVConfig(resp);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  const kc::ClientCommonConfig& c = plan->common;
  EXPECT_EQ(c.ServerAddr, "::1");
  EXPECT_EQ(c.ServerPort, 7000);
  // The client token from the handshake travels as metadata under the key client_token.
  EXPECT_EQ(c.Metadatas, (kc::StringMap{{"client_token", "server-token"}}));
  // Completed with the defaults, the admin server off.
  EXPECT_EQ(c.Auth.Method, "token");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.WebServer.Port, 0);
  EXPECT_EQ(c.Transport.TLS.Enable, std::optional<bool>(true));

  ASSERT_EQ(plan->proxies.size(), 2u);
  // The plan holds its proxies through a base type, so the cast also proves that "tcp" produced
  // the right class. A null result must stop the test before the fields are read.
  auto* tcp = dynamic_cast<kc::TCPProxyConfig*>(plan->proxies[0].get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->Name, "ssh");
  EXPECT_EQ(tcp->Type, "tcp");
  EXPECT_EQ(tcp->RemotePort, 22001);
  EXPECT_EQ(tcp->LocalIP, "localhost");
  EXPECT_EQ(tcp->LocalPort, 22);
  EXPECT_EQ(tcp->Metadatas, (kc::StringMap{{"tunnel_id", "t1"}}));
  auto* http = dynamic_cast<kc::HTTPProxyConfig*>(plan->proxies[1].get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Name, "web");
  EXPECT_EQ(http->Type, "http");
  EXPECT_EQ(http->SubDomain, "app");
  EXPECT_EQ(http->LocalIP, "");  // not completed here
  // ":3000" splits into an empty host and port 3000. The host stays empty because proxies are left
  // raw, while the common part gets its defaults.
  EXPECT_EQ(http->LocalPort, 3000);
  EXPECT_EQ(http->Transport.BandwidthLimitMode, "");

  // The token entry is there even when empty; no proxies is no error.
  HandshakeResponse bare;
  bare.ServerAddr = ":0";
  auto empty = buildKIVConfig(bare);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->common.Metadatas, (kc::StringMap{{"client_token", ""}}));
  EXPECT_EQ(empty->common.ServerAddr, "0.0.0.0");
  EXPECT_EQ(empty->common.ServerPort, 7000);
  EXPECT_TRUE(empty->proxies.empty());
}

TEST(Plan, ErrorsNameTheirInput) {
  struct Case {
    std::string server;
    std::vector<ProxyCfg> proxies;
    std::string error;
  };
  // The cases with proxies use the valid address "h:1", so the error has to come from the proxy.
  // One udp entry fails the plan although the tcp entry before it is good, and types are matched
  // by exact case, so "HTTP" is refused.
  const std::vector<Case> cases = {
      {"kiv.example", {}, R"(parse server_addr "kiv.example": address kiv.example: missing port in address)"},
      {"::1:7000", {}, R"(parse server_addr "::1:7000": address ::1:7000: too many colons in address)"},
      {"[::1]:7000:1", {}, R"(parse server_addr "[::1]:7000:1": address [::1]:7000:1: too many colons in address)"},
      {"", {}, R"(parse server_addr "": missing port in address)"},
      {"h:", {}, R"(parse server port: strconv.Atoi: parsing "": invalid syntax)"},
      {"h:70x", {}, R"(parse server port: strconv.Atoi: parsing "70x": invalid syntax)"},
      {"h:99999999999999999999", {},
       R"(parse server port: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"h:1", {Proxy("tcp", "a", "127.0.0.1:1"), Proxy("udp", "b", "127.0.0.1:2")}, R"(unsupported proxy type "udp")"},
      {"h:1", {Proxy("HTTP", "a", "127.0.0.1:1")}, R"(unsupported proxy type "HTTP")"},
      {"h:1", {Proxy("tcp", "a", "localhost")},
       R"(local_addr "localhost": address localhost: missing port in address)"},
      {"h:1", {Proxy("http", "a", "localhost:http")},
       R"(local_addr port "http": strconv.Atoi: parsing "http": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    HandshakeResponse resp;
    resp.ServerAddr = c.server;
    resp.Proxies = c.proxies;
    auto plan = buildKIVConfig(resp);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Message(), c.error);
  }
}

// The parser accepts a sign and leading zeros and covers the whole int64_t range. It does not
// judge whether a number is a usable port, so -1 passes.
TEST(Plan, DecimalPorts) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // The first entry names its type so that the element type of the list can be deduced; the others
  // then convert to it.
  for (const Case c : {Case{"0", 0}, {"+80", 80}, {"-1", -1}, {"007", 7},
                       {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}}) {
    auto v = parseDecimal(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value);
  }
  // A lone sign, spaces and a hex prefix are refused. The last two values lie one beyond each end
  // of the int64_t range and must fail rather than wrap around.
  for (const char* bad : {"+", "-", " 1", "1 ", "0x10", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(parseDecimal(bad).has_value()) << bad;
  }
}
