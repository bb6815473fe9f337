// JSON bodies of the message records: one key table per record drives both directions.
#include <tuple>

#include "base/json.h"
#include "kiv/msg/msg.h"

namespace kiv::msg {

namespace json = vorlo::json;
using json::Field;
using json::kOmitEmpty;

// The tuple order is the key order in the body. A member added to a record also needs a Field
// here, or it is neither written nor read. Because the return type is deduced, JsonFields can be
// called only after its definition, so the tables stand above the code that marshals.
constexpr auto Login::JsonFields() {
  return std::make_tuple(Field("version", &Login::Version, kOmitEmpty),
                         Field("hostname", &Login::Hostname, kOmitEmpty),
                         Field("os", &Login::Os, kOmitEmpty),
                         Field("arch", &Login::Arch, kOmitEmpty),
                         Field("user", &Login::User, kOmitEmpty),
                         Field("privilege_key", &Login::PrivilegeKey, kOmitEmpty),
                         Field("timestamp", &Login::Timestamp, kOmitEmpty),
                         Field("run_id", &Login::RunID, kOmitEmpty),
                         Field("metas", &Login::Metas, kOmitEmpty),
                         Field("pool_count", &Login::PoolCount, kOmitEmpty));
}

// A login that succeeds carries no "error" key; the reader then sees empty text, which means
// accepted.
constexpr auto LoginResp::JsonFields() {
  return std::make_tuple(Field("version", &LoginResp::Version, kOmitEmpty),
                         Field("run_id", &LoginResp::RunID, kOmitEmpty),
                         Field("error", &LoginResp::Error, kOmitEmpty));
}

// One table serves the tcp and the http members alike: those a proxy type leaves empty drop out of
// the body. A tcp proxy with RemotePort 6000 sends "remote_port" but no "custom_domains". A false
// flag or a zero port is also dropped, so the reader cannot tell it from one that was never set.
constexpr auto NewProxy::JsonFields() {
  return std::make_tuple(
      Field("proxy_name", &NewProxy::ProxyName, kOmitEmpty),
      Field("proxy_type", &NewProxy::ProxyType, kOmitEmpty),
      Field("use_encryption", &NewProxy::UseEncryption, kOmitEmpty),
      Field("use_compression", &NewProxy::UseCompression, kOmitEmpty),
      Field("bandwidth_limit", &NewProxy::BandwidthLimit, kOmitEmpty),
      Field("bandwidth_limit_mode", &NewProxy::BandwidthLimitMode, kOmitEmpty),
      Field("group", &NewProxy::Group, kOmitEmpty),
      Field("group_key", &NewProxy::GroupKey, kOmitEmpty),
      Field("metas", &NewProxy::Metas, kOmitEmpty),
      Field("remote_port", &NewProxy::RemotePort, kOmitEmpty),
      Field("custom_domains", &NewProxy::CustomDomains, kOmitEmpty),
      Field("subdomain", &NewProxy::SubDomain, kOmitEmpty),
      Field("locations", &NewProxy::Locations, kOmitEmpty),
      Field("http_user", &NewProxy::HTTPUser, kOmitEmpty),
      Field("http_pwd", &NewProxy::HTTPPwd, kOmitEmpty),
      Field("host_header_rewrite", &NewProxy::HostHeaderRewrite, kOmitEmpty),
      Field("headers", &NewProxy::Headers, kOmitEmpty),
      Field("route_by_http_user", &NewProxy::RouteByHTTPUser, kOmitEmpty));
}

// An empty RemoteAddr or Error is simply absent from the body and reads back as empty text.
constexpr auto NewProxyResp::JsonFields() {
  return std::make_tuple(Field("proxy_name", &NewProxyResp::ProxyName, kOmitEmpty),
                         Field("remote_addr", &NewProxyResp::RemoteAddr, kOmitEmpty),
                         Field("error", &NewProxyResp::Error, kOmitEmpty));
}

constexpr auto CloseProxy::JsonFields() {
  return std::make_tuple(Field("proxy_name", &CloseProxy::ProxyName, kOmitEmpty));
}

// Shares its three key names with Login but puts "run_id" first; readers accept either order.
constexpr auto NewWorkConn::JsonFields() {
  return std::make_tuple(Field("run_id", &NewWorkConn::RunID, kOmitEmpty),
                         Field("privilege_key", &NewWorkConn::PrivilegeKey, kOmitEmpty),
                         Field("timestamp", &NewWorkConn::Timestamp, kOmitEmpty));
}

// Both ports are 16-bit, unlike the 64-bit RemotePort of NewProxy, and a port of 0 leaves its key
// out.
constexpr auto StartWorkConn::JsonFields() {
  return std::make_tuple(Field("proxy_name", &StartWorkConn::ProxyName, kOmitEmpty),
                         Field("src_addr", &StartWorkConn::SrcAddr, kOmitEmpty),
                         Field("dst_addr", &StartWorkConn::DstAddr, kOmitEmpty),
                         Field("src_port", &StartWorkConn::SrcPort, kOmitEmpty),
                         Field("dst_port", &StartWorkConn::DstPort, kOmitEmpty),
                         Field("error", &StartWorkConn::Error, kOmitEmpty));
}

constexpr auto Ping::JsonFields() {
  return std::make_tuple(Field("privilege_key", &Ping::PrivilegeKey, kOmitEmpty),
                         Field("timestamp", &Ping::Timestamp, kOmitEmpty));
}

// Without an error, the answer is an object with no keys.
constexpr auto Pong::JsonFields() {
  return std::make_tuple(Field("error", &Pong::Error, kOmitEmpty));
}

// Kinds without members: the body is "{}" and only has to be a JSON object when read.
constexpr auto ReqWorkConn::JsonFields() { return std::make_tuple(); }
// Packed, a kind like this makes an 11-byte frame: 9 header bytes and the two braces. Members a
// peer puts in the body are ignored as unknown.
constexpr auto NewVisitorConn::JsonFields() { return std::make_tuple(); }
constexpr auto NewVisitorConnResp::JsonFields() { return std::make_tuple(); }
constexpr auto UDPPacket::JsonFields() { return std::make_tuple(); }
constexpr auto NatHoleVisitor::JsonFields() { return std::make_tuple(); }
constexpr auto NatHoleClient::JsonFields() { return std::make_tuple(); }
constexpr auto NatHoleResp::JsonFields() { return std::make_tuple(); }
constexpr auto NatHoleSid::JsonFields() { return std::make_tuple(); }
constexpr auto NatHoleReport::JsonFields() { return std::make_tuple(); }

namespace {

template <class T>
std::string MarshalRecord(const T& m) {
  // Records of strings, integers, booleans, lists and string maps always encode.
  auto text = json::Marshal(m);
  // Marshal returns plain text and Pack has no failure branch for the body, so a record that could
  // not be encoded would go out as an empty object. New members should therefore keep to types
  // that always encode.
  return text ? std::move(*text) : std::string("{}");
}

// Passes on just the error; Decode tests it for truth, so success has to come back as an empty
// Error.
template <class T>
Error UnmarshalRecord(std::string_view body, T& out) {
  auto r = json::Unmarshal(body, out);
  return r.error();
}

}  // namespace

// Stamps out the non-template overloads declared in msg.h, so other sources can marshal a record
// without seeing its key table.
#define KIV_MSG_CODEC(T, byte)                                                          \
  std::string Marshal(const T& m) { return MarshalRecord(m); }                          \
  Error Unmarshal(std::string_view body, T& out) { return UnmarshalRecord(body, out); }
KIV_MSG_KINDS(KIV_MSG_CODEC)
#undef KIV_MSG_CODEC

std::string Marshal(const Message& m) {
  // The visitor picks the overload of the exact record type. Without one, the record would convert
  // to a Message and this function would call itself without end, so every alternative needs its
  // own overload.
  return std::visit([](const auto& rec) { return Marshal(rec); }, m);
}

// The alternative already held decides how the body is read, and it is never switched here. Decode
// therefore creates the record first: type byte 'h' gives Kind::Ping, value 10, whose factory
// makes a Ping that this call fills.
Error Unmarshal(std::string_view body, Message& out) {
  return std::visit([&](auto& rec) { return Unmarshal(body, rec); }, out);
}

}  // namespace kiv::msg
