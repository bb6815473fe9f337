// The handshake: the client token and tunnel IDs in, the tunnel server and its proxies out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorlo/runner/handshake_response.h"

namespace vorlo::runner {

inline constexpr std::chrono::milliseconds kHandshakeTimeout{15000};

// POST {base}/api/client/handshake with the token as bearer credential. Takes no context: an
// interrupt does not cut it short, the whole-request time-out does. Errors: "handshake request:
// %w" (transport, time-out), "handshake %d: %s" (any status but 200, trimmed body), "decode
// handshake: %w". An empty ID list is sent as null.
Result<HandshakeResponse> Handshake(const std::string& api_url, const std::string& client_token,
                                    const std::vector<std::string>& tunnel_ids,
                                    std::chrono::milliseconds timeout = kHandshakeTimeout);

}  // namespace vorlo::runner
