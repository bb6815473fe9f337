// The admin API's pure pieces: the status record of one proxy, path cleaning, credentials.
#include <gtest/gtest.h>

#include "kiv/client/admin.h"
#include "kiv/client/service.h"

namespace kiv::client {
namespace {

config::ProxyConfigurerPtr Tcp(const std::string& ip, int64_t port) {
  auto c = std::make_shared<config::TCPProxyConfig>();
  c->Name = "p";
  c->Type = "tcp";
  c->LocalIP = ip;
  c->LocalPort = port;
  return c;
}

TEST(AdminStatus, RecordOfOneProxy) {
  struct Case {
    const char* what;
    std::string type, phase, err, remote;
    config::ProxyConfigurerPtr cfg;
    std::string wantLocal, wantRemote;
  } cases[] = {
      {"running tcp", "tcp", "running", "", ":6000", Tcp("127.0.0.1", 22), "127.0.0.1:22", "H:6000"},
      {"running http", "http", "running", "", "http://a.example:8080", Tcp("127.0.0.1", 80),
       "127.0.0.1:80", "http://a.example:8080"},
      {"refused", "tcp", "start error", "port busy", ":6000", Tcp("127.0.0.1", 22), "127.0.0.1:22", ""},
      {"no answer yet", "tcp", "wait start", "", "", Tcp("127.0.0.1", 22), "127.0.0.1:22", "H"},
      {"ipv6 local", "tcp", "new", "", "", Tcp("::1", 8080), "[::1]:8080", "H"},
      {"no local port", "tcp", "new", "", "", Tcp("127.0.0.1", 0), "", "H"},
  };
  for (auto& c : cases) {
    proxy::WorkingStatus s{"p", c.type, c.phase, c.err, c.cfg, c.remote};
    auto r = NewProxyStatusResp(s, "H");
    EXPECT_EQ(r.Status, c.phase) << c.what;
    EXPECT_EQ(r.Err, c.err) << c.what;
    EXPECT_EQ(r.LocalAddr, c.wantLocal) << c.what;
    EXPECT_EQ(r.RemoteAddr, c.wantRemote) << c.what;
    EXPECT_EQ(r.Plugin, "") << c.what;
  }
}

TEST(AdminStatus, DocumentKeysAndEscaping) {
  EXPECT_EQ(StatusJSON({}, "H"), "{}");
  proxy::WorkingStatus s{"<b&b>", "tcp", "start error", "x<y", Tcp("127.0.0.1", 1), ":1"};
  EXPECT_EQ(StatusJSON({s}, "H"),
            "{\"tcp\":[{\"name\":\"\\u003cb\\u0026b\\u003e\",\"type\":\"tcp\",\"status\":\"start "
            "error\",\"err\":\"x\\u003cy\",\"local_addr\":\"127.0.0.1:1\",\"plugin\":\"\","
            "\"remote_addr\":\"\"}]}");
}

TEST(AdminRouting, CleanPath) {
  std::pair<const char*, const char*> cases[] = {
      {"/api/status", "/api/status"}, {"//api//status", "/api/status"},
      {"/api/./status", "/api/status"}, {"/api/x/../status", "/api/status"},
      {"/static/", "/static/"},        {"/static//a/", "/static/a/"},
      {"/..", "/"},                    {"", "/"},
      {"/a/b/..", "/a"},               {"/a/.", "/a"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(AdminAuth, BasicCredentials) {
  HTTPAuthMiddleware m{"agent", "pw"};
  EXPECT_TRUE(m.Check("Basic YWdlbnQ6cHc="));    // agent:pw
  EXPECT_FALSE(m.Check("Basic YWdlbnQ6cHg="));   // agent:px
  EXPECT_FALSE(m.Check("Basic YWdlbnQ6cHd4"));   // agent:pwx
  EXPECT_FALSE(m.Check("Basic YWdlbnQ="));       // agent (no colon)
  EXPECT_FALSE(m.Check("Basic !!!!"));
  EXPECT_FALSE(m.Check(""));
  EXPECT_TRUE((HTTPAuthMiddleware{"", ""}).Check(""));
}

}  // namespace
}  // namespace kiv::client
