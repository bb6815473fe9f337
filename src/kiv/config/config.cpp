/*
 * Fills unset configuration members with defaults and copies proxy records to and from the
 * NewProxy message. Completion works in place and keeps values that were set beforehand. Each
 * kind's marshal function hands the shared members to a base helper and then copies its own, and
 * its unmarshal function mirrors it, so a new member has to be added to both. LocalIP, LocalPort,
 * Plugin and HealthCheck do not travel in the message, and unmarshalling leaves them as they were.
 */
#include "kiv/config/config.h"

#include <cstdlib>

namespace kiv::config {

namespace {

// T{} marks a member as unset, so an explicit zero cannot be kept: PoolCount 0 becomes 1, while -1
// stays -1. Callers name T because deduction from a std::string and a literal would conflict.
template <class T>
void Default(T& member, const T& value) {
  if (member == T{}) member = value;
}

// The optional keeps an explicit false apart from unset, so TCPMux = false survives completion.
void DefaultBool(std::optional<bool>& member, bool value) {
  if (!member.has_value()) member = value;
}

std::string ProxyFromEnvironment() {
  // Environment names are case-sensitive here; a Windows build matches them without regard to
  // case, as the system does there.
  const char* v = std::getenv("http_proxy");
  // A missing variable gives a null pointer, from which a std::string must not be built.
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

void ClientCommonConfig::Complete() {
  Default<std::string>(ServerAddr, "0.0.0.0");
  Default<int64_t>(ServerPort, 7000);
  DefaultBool(LoginFailExit, true);
  Default<std::string>(Auth.Method, std::string(AuthMethodToken));

  Default<std::string>(Log.To, "console");
  Default<std::string>(Log.Level, "info");
  Default<int64_t>(Log.MaxDays, 3);

  auto& t = Transport;
  Default<std::string>(t.Protocol, "tcp");
  Default<int64_t>(t.DialServerTimeout, 10);
  Default<int64_t>(t.DialServerKeepAlive, 7200);
  // The environment is consulted only when no URL was configured, so a configured one wins.
  if (t.ProxyURL.empty()) t.ProxyURL = ProxyFromEnvironment();
  Default<int64_t>(t.PoolCount, 1);
  DefaultBool(t.TCPMux, true);
  Default<int64_t>(t.TCPMuxKeepaliveInterval, 60);
  Default<int64_t>(t.HeartbeatInterval, 30);
  Default<int64_t>(t.HeartbeatTimeout, 90);
  DefaultBool(t.TLS.Enable, true);
  DefaultBool(t.TLS.DisableCustomTLSFirstByte, true);

  Default<std::string>(WebServer.Addr, "127.0.0.1");
}

// Call once per record, since the prefix is added on every call: with "a", "web" becomes "a.web",
// and a second call would make it "a.a.web".
void ProxyBaseConfig::CompleteBase(std::string_view namePrefix) {
  if (!namePrefix.empty()) Name = std::string(namePrefix) + "." + Name;
  Default<std::string>(LocalIP, "127.0.0.1");
  Default<std::string>(Transport.BandwidthLimitMode, "client");
}

void ProxyBaseConfig::MarshalBaseToMsg(msg::NewProxy& m) const {
  m.ProxyName = Name;
  m.ProxyType = Type;
  m.UseEncryption = Transport.UseEncryption;
  m.UseCompression = Transport.UseCompression;
  m.BandwidthLimit = Transport.BandwidthLimit;
  m.BandwidthLimitMode = Transport.BandwidthLimitMode;
  m.Group = LoadBalancer.Group;
  m.GroupKey = LoadBalancer.GroupKey;
  m.Metas = Metadatas;
}

void ProxyBaseConfig::UnmarshalBaseFromMsg(const msg::NewProxy& m) {
  Name = m.ProxyName;
  Type = m.ProxyType;
  Transport.UseEncryption = m.UseEncryption;
  Transport.UseCompression = m.UseCompression;
  Transport.BandwidthLimit = m.BandwidthLimit;
  Transport.BandwidthLimitMode = m.BandwidthLimitMode;
  LoadBalancer.Group = m.Group;
  LoadBalancer.GroupKey = m.GroupKey;
  Metadatas = m.Metas;
}

void TCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.RemotePort = RemotePort;
}

void TCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalBaseFromMsg(m);
  RemotePort = m.RemotePort;
}

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalBaseToMsg(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Locations = Locations;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.Headers = RequestHeaders;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalBaseFromMsg(m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
  Locations = m.Locations;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  HostHeaderRewrite = m.HostHeaderRewrite;
  RequestHeaders = m.Headers;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

}  // namespace kiv::config
