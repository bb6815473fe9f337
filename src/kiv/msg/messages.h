// The message records exchanged with the tunnel server, one plain record per kind.
//
// Members are in wire order; the JSON key of each is noted beside it and declared in the record's
// field table (msg_json.cpp). Every member is left out of the JSON body when empty (empty text,
// 0, false, empty map or list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kiv::msg {

using StringMap = std::map<std::string, std::string>;

// Every message kind, in kind order, with its type byte. The kind enum, the type byte constants,
// the Message variant, the codec's registrations, the JSON codec entry points and the kind names
// all derive from this one table: adding a kind is one line here plus its record below (with its
// JSON key table in msg_json.cpp).
#define KIV_MSG_KINDS(X)      \
  X(Login, 'o')               \
  X(LoginResp, '1')           \
  X(NewProxy, 'p')            \
  X(NewProxyResp, '2')        \
  X(CloseProxy, 'c')          \
  X(NewWorkConn, 'w')         \
  X(ReqWorkConn, 'r')         \
  X(StartWorkConn, 's')       \
  X(NewVisitorConn, 'v')      \
  X(NewVisitorConnResp, '3')  \
  X(Ping, 'h')                \
  X(Pong, '4')                \
  X(UDPPacket, 'u')           \
  X(NatHoleVisitor, 'i')      \
  X(NatHoleClient, 'n')       \
  X(NatHoleResp, 'm')         \
  X(NatHoleSid, '5')          \
  X(NatHoleReport, '6')

// Type bytes: TypeLogin, TypeLoginResp, ...
#define KIV_MSG_TYPE_BYTE(T, byte) inline constexpr uint8_t Type##T = byte;
KIV_MSG_KINDS(KIV_MSG_TYPE_BYTE)
#undef KIV_MSG_TYPE_BYTE

// The kinds: Kind::Login, Kind::LoginResp, ... A kind's value is its record's index in Message.
#define KIV_MSG_KIND(T, byte) T,
enum class Kind : size_t { KIV_MSG_KINDS(KIV_MSG_KIND) };
#undef KIV_MSG_KIND

// Client to server, first frame on a new control stream.
struct Login {
  static constexpr auto JsonFields();
  std::string Version;       // "version"
  std::string Hostname;      // "hostname"
  std::string Os;            // "os"
  std::string Arch;          // "arch"
  std::string User;          // "user"
  std::string PrivilegeKey;  // "privilege_key"
  int64_t Timestamp = 0;     // "timestamp"
  std::string RunID;         // "run_id"
  StringMap Metas;           // "metas"
  int64_t PoolCount = 0;     // "pool_count"
};

// Server to client, the answer to Login. A non-empty Error refuses the login.
struct LoginResp {
  static constexpr auto JsonFields();
  std::string Version;  // "version"
  std::string RunID;    // "run_id"
  std::string Error;    // "error"
};

// Client to server: registers one proxy.
struct NewProxy {
  static constexpr auto JsonFields();
  std::string ProxyName;           // "proxy_name"
  std::string ProxyType;           // "proxy_type"
  bool UseEncryption = false;      // "use_encryption"
  bool UseCompression = false;     // "use_compression"
  std::string BandwidthLimit;      // "bandwidth_limit"
  std::string BandwidthLimitMode;  // "bandwidth_limit_mode"
  std::string Group;               // "group"
  std::string GroupKey;            // "group_key"
  StringMap Metas;                 // "metas"
  int64_t RemotePort = 0;          // "remote_port" (tcp)
  std::vector<std::string> CustomDomains;  // "custom_domains" (http)
  std::string SubDomain;                   // "subdomain" (http)
  std::vector<std::string> Locations;      // "locations" (http)
  std::string HTTPUser;                    // "http_user" (http)
  std::string HTTPPwd;                     // "http_pwd" (http)
  std::string HostHeaderRewrite;           // "host_header_rewrite" (http)
  StringMap Headers;                       // "headers" (http)
  std::string RouteByHTTPUser;             // "route_by_http_user" (http)
};

// Server to client: the outcome of one NewProxy.
struct NewProxyResp {
  static constexpr auto JsonFields();
  std::string ProxyName;   // "proxy_name"
  std::string RemoteAddr;  // "remote_addr"
  std::string Error;       // "error"
};

// Client to server: withdraws a proxy.
struct CloseProxy {
  static constexpr auto JsonFields();
  std::string ProxyName;  // "proxy_name"
};

// Client to server, first frame on a work connection.
struct NewWorkConn {
  static constexpr auto JsonFields();
  std::string RunID;         // "run_id"
  std::string PrivilegeKey;  // "privilege_key"
  int64_t Timestamp = 0;     // "timestamp"
};

// Server to client: asks for one work connection.
struct ReqWorkConn {
  static constexpr auto JsonFields();
};

// Server to client, second frame on a work connection.
struct StartWorkConn {
  static constexpr auto JsonFields();
  std::string ProxyName;  // "proxy_name"
  std::string SrcAddr;    // "src_addr"
  std::string DstAddr;    // "dst_addr"
  uint16_t SrcPort = 0;   // "src_port"
  uint16_t DstPort = 0;   // "dst_port"
  std::string Error;      // "error"
};

// Heartbeat, client to server, and its answer.
struct Ping {
  static constexpr auto JsonFields();
  std::string PrivilegeKey;  // "privilege_key"
  int64_t Timestamp = 0;     // "timestamp"
};
struct Pong {
  static constexpr auto JsonFields();
  std::string Error;  // "error"
};

// Kinds the codec recognises but this client never uses: a frame of one of them is read,
// checked to hold a JSON object, and dropped by its receiver.
struct NewVisitorConn {
  static constexpr auto JsonFields();
};
struct NewVisitorConnResp {
  static constexpr auto JsonFields();
};
struct UDPPacket {
  static constexpr auto JsonFields();
};
struct NatHoleVisitor {
  static constexpr auto JsonFields();
};
struct NatHoleClient {
  static constexpr auto JsonFields();
};
struct NatHoleResp {
  static constexpr auto JsonFields();
};
struct NatHoleSid {
  static constexpr auto JsonFields();
};
struct NatHoleReport {
  static constexpr auto JsonFields();
};

namespace detail {
template <class First, class... Ts>
struct VariantOfRest {
  using type = std::variant<Ts...>;
};
}  // namespace detail

// Any message. The alternative is the kind; ReadMsg returns the kind its type byte names.
#define KIV_MSG_ALTERNATIVE(T, byte) , T
using Message = detail::VariantOfRest<void KIV_MSG_KINDS(KIV_MSG_ALTERNATIVE)>::type;
#undef KIV_MSG_ALTERNATIVE

}  // namespace kiv::msg
