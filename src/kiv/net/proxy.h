// Outbound proxy steps: each talks to the proxy on a freshly connected socket and leaves it
// connected through to the target. Reads are byte-exact: nothing after the proxy's answer is
// consumed, so the next layer (TLS) starts on a clean stream.
#pragma once

#include <optional>
#include <string>

#include "kiv/net/conn.h"
#include "kiv/net/dial.h"

namespace kiv {

// HTTP CONNECT with "User-Agent: Mozilla/5.0" and optional Basic credentials.
asio::awaitable<vorlo::Result<ConnPtr>> HttpProxyConnect(ConnPtr conn, std::string target,
                                                         std::optional<ProxyAuth> auth);
// HTTP CONNECT with NTLM (Negotiate) authentication when credentials are given.
asio::awaitable<vorlo::Result<ConnPtr>> NtlmProxyConnect(ConnPtr conn, std::string target,
                                                         std::optional<ProxyAuth> auth);
// SOCKS5 CONNECT, with user/password authentication when credentials are given; host names
// are passed to the proxy unresolved.
asio::awaitable<vorlo::Result<ConnPtr>> Socks5ProxyConnect(ConnPtr conn, std::string target,
                                                           std::optional<ProxyAuth> auth);

}  // namespace kiv
