// Engine configuration records, built in code by the runner and read-only once the engine
// service has them.
//
// Durations are whole seconds, ports and counts signed 64-bit integers. Optional booleans have
// three states (unset, false, true); Complete replaces unset with the default.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/msg/messages.h"

namespace kiv::config {

using StringMap = std::map<std::string, std::string>;
using AuthMethod = std::string;
using ProxyType = std::string;

inline constexpr std::string_view AuthMethodToken = "token";
inline constexpr std::string_view ProxyTypeTCP = "tcp";
inline constexpr std::string_view ProxyTypeHTTP = "http";

struct AuthClientConfig {
  AuthMethod Method;  // "token" once completed
  std::string Token;  // shared secret; also the control stream's key material
};

struct LogConfig {
  std::string To;       // "console" once completed
  std::string Level;    // "info" once completed
  int64_t MaxDays = 0;  // 3 once completed
};

struct WebServerConfig {
  std::string Addr;   // "127.0.0.1" once completed
  int64_t Port = 0;   // 0: no admin server
  std::string User;
  std::string Password;
  std::string AssetsDir;
};

struct TLSClientConfig {
  std::optional<bool> Enable;                     // true once completed
  std::optional<bool> DisableCustomTLSFirstByte;  // true once completed
  std::string ServerName;                         // empty: ServerAddr is used
};

struct ClientTransportConfig {
  std::string Protocol;                 // "tcp"
  int64_t DialServerTimeout = 0;        // 10
  int64_t DialServerKeepAlive = 0;      // 7200
  std::string ProxyURL;                 // $http_proxy when Complete runs
  int64_t PoolCount = 0;                // 1
  std::optional<bool> TCPMux;           // true
  int64_t TCPMuxKeepaliveInterval = 0;  // 60
  int64_t HeartbeatInterval = 0;        // 30
  int64_t HeartbeatTimeout = 0;         // 90
  TLSClientConfig TLS;
};

struct ClientCommonConfig {
  AuthClientConfig Auth;
  std::string User;
  std::string ServerAddr;  // "0.0.0.0" if empty
  int64_t ServerPort = 0;  // 7000 if 0
  std::optional<bool> LoginFailExit;  // true once completed
  LogConfig Log;
  WebServerConfig WebServer;
  ClientTransportConfig Transport;
  StringMap Metadatas;

  // Fills every unset member with its default, in place. Only an exact zero or empty value
  // counts as unset. ProxyURL is read from the environment variable http_proxy at this moment.
  void Complete();
};

// ---- Proxies ----

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;      // e.g. "1MB"; empty: no limit
  std::string BandwidthLimitMode;  // "client" or "server"; filled by a proxy's Complete

  friend bool operator==(const ProxyTransport&, const ProxyTransport&) = default;
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;

  friend bool operator==(const LoadBalancerConfig&, const LoadBalancerConfig&) = default;
};

struct HealthCheckConfig {
  std::string Type;  // empty: no health check
  int64_t TimeoutSeconds = 0;
  int64_t MaxFailed = 0;
  int64_t IntervalSeconds = 0;
  std::string Path;

  friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

struct TypedClientPluginOptions {
  std::string Type;  // empty: no plug-in

  friend bool operator==(const TypedClientPluginOptions&, const TypedClientPluginOptions&) = default;
};

struct ProxyBackend {
  std::string LocalIP;
  int64_t LocalPort = 0;
  TypedClientPluginOptions Plugin;

  friend bool operator==(const ProxyBackend&, const ProxyBackend&) = default;
};

// The members every proxy record starts with (LocalIP and LocalPort come from ProxyBackend).
struct ProxyBaseConfig : ProxyBackend {
  std::string Name;
  ProxyType Type;
  ProxyTransport Transport;
  StringMap Metadatas;
  LoadBalancerConfig LoadBalancer;
  HealthCheckConfig HealthCheck;

  // Defaults shared by every kind: the name prefix ("prefix.name" when the prefix is not
  // empty), LocalIP "127.0.0.1" and BandwidthLimitMode "client" when empty.
  void CompleteBase(std::string_view namePrefix);
  // The base members to and from a NewProxy message.
  void MarshalBaseToMsg(msg::NewProxy& m) const;
  void UnmarshalBaseFromMsg(const msg::NewProxy& m);

  friend bool operator==(const ProxyBaseConfig&, const ProxyBaseConfig&) = default;
};

struct DomainConfig {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;

  friend bool operator==(const DomainConfig&, const DomainConfig&) = default;
};

// How the engine holds a proxy record, whatever its kind.
class ProxyConfigurer {
 public:
  virtual ~ProxyConfigurer() = default;
  // Fills proxy defaults (see ProxyBaseConfig::CompleteBase).
  virtual void Complete(std::string_view namePrefix) = 0;
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  // Copies the record into a NewProxy message, and back.
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
};

using ProxyConfigurerPtr = std::shared_ptr<ProxyConfigurer>;

// ProxyBaseConfig + RemotePort (0: let the server choose; not sent).
struct TCPProxyConfig final : ProxyConfigurer, ProxyBaseConfig {
  int64_t RemotePort = 0;

  void Complete(std::string_view namePrefix) override { CompleteBase(namePrefix); }
  ProxyBaseConfig& GetBaseConfig() override { return *this; }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

// ProxyBaseConfig + DomainConfig + the HTTP routing members.
struct HTTPProxyConfig final : ProxyConfigurer, ProxyBaseConfig, DomainConfig {
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  StringMap RequestHeaders;
  std::string RouteByHTTPUser;

  void Complete(std::string_view namePrefix) override { CompleteBase(namePrefix); }
  ProxyBaseConfig& GetBaseConfig() override { return *this; }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

// Deep comparison of two proxy records: same kind and every member equal.
bool ProxyConfigEqual(const ProxyConfigurer& a, const ProxyConfigurer& b);

}  // namespace kiv::config
