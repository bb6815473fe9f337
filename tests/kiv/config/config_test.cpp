/*
 * Checks how a client configuration gets its defaults and how a proxy record is copied to and from
 * the registration message. Complete fills what is unset and keeps what is set, and it takes the
 * proxy URL, if none is set, from the http_proxy variable at the moment it runs. The client tests
 * therefore hold a guard that fixes this variable and puts it back. The environment belongs to the
 * whole process, so these tests must not run in parallel threads. Copying to a message adds no
 * defaults; those come only with a Complete on the proxy record itself.
 */
#include "kiv/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/platform/platform.h"

using namespace kiv;
using namespace kiv::config;

namespace {

// Sets or unsets http_proxy for one test and restores it afterwards.
class ProxyEnv {
 public:
  // The old value is copied into a string before the variable changes, since the pointer from
  // getenv may not survive that. A null `value` unsets the variable, while an empty one goes
  // through SetEnv.
  explicit ProxyEnv(const char* value) {
    if (const char* old = std::getenv("http_proxy")) saved_ = old;
    if (value) vorlo::platform::SetEnv("http_proxy", value);
    else vorlo::platform::UnsetEnv("http_proxy");
  }
  ~ProxyEnv() {
    if (saved_) vorlo::platform::SetEnv("http_proxy", *saved_);
    else vorlo::platform::UnsetEnv("http_proxy");
  }

 private:
  // Empty when the variable did not exist, so the destructor removes it again instead of leaving
  // an empty one.
  std::optional<std::string> saved_;
};

// The defaults that the tunnel server or a saved configuration relies on: a change to any of these
// changes what the client says on the wire or how an existing file behaves.
TEST(ClientCommonConfig, CompleteSetsTheDefaultsPeersAndFilesRelyOn) {
  ProxyEnv env(nullptr);
  ClientCommonConfig c;
  c.Metadatas = {{"client_token", "ct"}};
  c.Complete();
  const auto& t = c.Transport;
  // Keeps a missing default apart from a false one: an empty optional prints as unset and so
  // matches no row.
  auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "unset"; };
  const struct {
    const char* what;
    std::string got;
    const char* want;
  } rows[] = {
      {"server port the service listens on", std::to_string(c.ServerPort), "7000"},
      {"auth method: Login carries a token key", c.Auth.Method, "token"},
      {"transport protocol", t.Protocol, "tcp"},
      {"the server expects yamux", flag(t.TCPMux), "true"},
      {"yamux keep-alive, seconds", std::to_string(t.TCPMuxKeepaliveInterval), "60"},
      {"heartbeat interval the server's time-out counts on", std::to_string(t.HeartbeatInterval), "30"},
      {"heartbeat time-out", std::to_string(t.HeartbeatTimeout), "90"},
      {"the server speaks TLS", flag(t.TLS.Enable), "true"},
      {"no custom first byte before TLS", flag(t.TLS.DisableCustomTLSFirstByte), "true"},
      {"work connection pool announced in Login", std::to_string(t.PoolCount), "1"},
      {"login failure ends the run", flag(c.LoginFailExit), "true"},
      {"admin API only on loopback", c.WebServer.Addr, "127.0.0.1"},
      {"admin API off unless asked", std::to_string(c.WebServer.Port), "0"},
      {"log destination", c.Log.To, "console"},
      {"log level", c.Log.Level, "info"},
      {"days of log files kept", std::to_string(c.Log.MaxDays), "3"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(c.Metadatas, (StringMap{{"client_token", "ct"}}));  // the token travels untouched
}

TEST(ClientCommonConfig, CompleteKeepsWhatIsSet) {
  ProxyEnv env("http://proxy.example:3128");
  ClientCommonConfig c;
  c.ServerAddr = "tunnel.example";
  c.ServerPort = 443;
  // False is a set value: the optional holds something, so the default of true must not replace
  // it.
  c.LoginFailExit = false;
  c.Transport.TCPMux = false;
  c.Transport.TLS.Enable = false;
  c.Transport.ProxyURL = "socks5://127.0.0.1:1080";
  c.Transport.PoolCount = 5;
  c.Transport.HeartbeatInterval = -1;  // only an exact zero counts as unset
  c.Transport.HeartbeatTimeout = 7;
  c.Log.Level = "warn";
  c.Complete();
  EXPECT_EQ(c.ServerAddr, "tunnel.example");
  EXPECT_EQ(c.ServerPort, 443);
  EXPECT_EQ(c.LoginFailExit, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.TCPMux, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.TLS.Enable, std::optional<bool>(false));
  // Not set above, so it still gets its default, even with TLS switched off.
  EXPECT_EQ(c.Transport.TLS.DisableCustomTLSFirstByte, std::optional<bool>(true));
  EXPECT_EQ(c.Transport.ProxyURL, "socks5://127.0.0.1:1080");
  EXPECT_EQ(c.Transport.PoolCount, 5);
  EXPECT_EQ(c.Transport.HeartbeatInterval, -1);
  EXPECT_EQ(c.Transport.HeartbeatTimeout, 7);
  EXPECT_EQ(c.Log.Level, "warn");
}

TEST(ClientCommonConfig, ProxyURLIsReadWhenCompleteRuns) {
  ClientCommonConfig c;
  {
    ProxyEnv env("http://user:pw@127.0.0.1:8080");
    c.Complete();
  }
  // The guard has already put the variable back, so the URL must have been copied into the
  // configuration.
  EXPECT_EQ(c.Transport.ProxyURL, "http://user:pw@127.0.0.1:8080");
  ClientCommonConfig d;
  {
    ProxyEnv env("");
    d.Complete();
  }
  EXPECT_EQ(d.Transport.ProxyURL, "");
}

TEST(ProxyConfigurer, MarshalToMsgCopiesOnlyWhatIsSet) {
  auto tcp = std::make_shared<TCPProxyConfig>();
  tcp->Name = "ssh";
  tcp->Type = "tcp";
  tcp->LocalIP = "127.0.0.1";
  tcp->LocalPort = 22;
  tcp->RemotePort = 6000;
  tcp->Metadatas = {{"k", "v"}};
  auto http = std::make_shared<HTTPProxyConfig>();
  http->Name = "web";
  http->Type = "http";
  http->SubDomain = "demo";
  std::vector<ProxyConfigurerPtr> list{tcp, http};

  msg::NewProxy a;
  list[0]->MarshalToMsg(a);
  EXPECT_EQ(a.ProxyName, "ssh");
  EXPECT_EQ(a.ProxyType, "tcp");
  EXPECT_EQ(a.RemotePort, 6000);
  EXPECT_EQ(a.Metas, (msg::StringMap{{"k", "v"}}));
  EXPECT_EQ(a.BandwidthLimitMode, "");  // no proxy default was filled in
  EXPECT_EQ(a.SubDomain, "");

  msg::NewProxy b;
  list[1]->MarshalToMsg(b);
  EXPECT_EQ(b.ProxyName, "web");
  EXPECT_EQ(b.ProxyType, "http");
  EXPECT_EQ(b.SubDomain, "demo");
  EXPECT_EQ(b.RemotePort, 0);
  EXPECT_TRUE(b.CustomDomains.empty());
  EXPECT_TRUE(b.Locations.empty());
  EXPECT_TRUE(b.Metas.empty());
  // The same address shows that the base part is handed out by reference, not as a copy.
  EXPECT_EQ(&list[1]->GetBaseConfig(), static_cast<ProxyBaseConfig*>(http.get()));

  // The reverse copy, and the proxy defaults that only an explicit Complete fills.
  TCPProxyConfig back;
  back.UnmarshalFromMsg(a);
  EXPECT_EQ(back.Name, "ssh");
  EXPECT_EQ(back.RemotePort, 6000);
  EXPECT_EQ(back.Metadatas, tcp->Metadatas);
  // The user is put before the name with a dot: user and ssh give user.ssh.
  back.Complete("user");
  EXPECT_EQ(back.Name, "user.ssh");
  EXPECT_EQ(back.LocalIP, "127.0.0.1");
  EXPECT_EQ(back.Transport.BandwidthLimitMode, "client");
}

}  // namespace
