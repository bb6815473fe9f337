// Dialing: TCP connect with time-out, keep-alive and cancellation by a Context, then a chain of
// after-connect steps (outbound proxy, custom first byte, TLS) ordered by priority.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "kiv/net/conn.h"
#include "kiv/net/tls_conn.h"

namespace kiv {

struct ProxyAuth {
  std::string username;
  std::string password;
};

// One after-connect step: takes the connection so far and the target "host:port" and returns
// the connection to continue with.
using AfterConnectFn =
    std::function<asio::awaitable<vorlo::Result<ConnPtr>>(ConnPtr conn, std::string target)>;

struct AfterConnectHook {
  uint64_t priority = 0;
  AfterConnectFn fn;
};

struct DialOptions {
  std::string network = "tcp";
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration keepalive{};  // zero: the system default
  std::string proxy_type;
  std::string proxy_address;
  std::optional<ProxyAuth> proxy_auth;
  std::vector<AfterConnectHook> hooks;
};

using DialOption = std::function<void(DialOptions&)>;

DialOption WithNetwork(std::string network);
DialOption WithTimeout(std::chrono::steady_clock::duration d);
DialOption WithKeepAlive(std::chrono::steady_clock::duration d);
// Records the proxy; types "http", "socks5" and "ntlm" add their step at priority 0.
DialOption WithProxy(std::string type, std::string address);
DialOption WithProxyAuth(std::optional<ProxyAuth> auth);
DialOption WithAfterConnectHook(AfterConnectHook hook);
// The TLS client step at the given priority (the handshake runs on the first I/O).
DialOption WithTLSConfigAndPriority(uint64_t priority, TlsClientOptions opts);

inline constexpr uint64_t kMaxPriority = std::numeric_limits<uint64_t>::max();

// Dials target ("host:port") with the options applied in order. Cancelling ctx aborts the TCP
// connect and the proxy exchange; the proxy exchange is also bounded by the connect time-out.
asio::awaitable<vorlo::Result<ConnPtr>> DialContext(vorlo::Context ctx, std::string target,
                                                    std::vector<DialOption> opts);

// TCP connect only (resolving the host), bounded by timeout and aborted by ctx.
asio::awaitable<vorlo::Result<ConnPtr>> ConnectTcp(vorlo::Context ctx, std::string target,
                                                   std::chrono::steady_clock::duration timeout,
                                                   std::chrono::steady_clock::duration keepalive);

}  // namespace kiv
