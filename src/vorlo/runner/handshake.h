// The handshake: the client token and tunnel IDs in, the tunnel server and its proxies out.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorlo/runner/handshake_response.h"

namespace vorlo::runner {

inline constexpr std::chrono::milliseconds kHandshakeTimeout{15000};

// POST {base}/api/client/handshake with the token as bearer credential. Takes no context: an
// interrupt does not cut it short, the whole-request time-out does. Errors: "handshake request:
// %w" (transport, time-out), "handshake %d: %s" (any status but 200, trimmed body), "decode
// handshake: %w". An absent ID list is sent as null, a present but empty one as []. A client token
// that cannot go into a request header is refused before any request (CheckClientToken).
Result<HandshakeResponse> Handshake(const std::string& api_url, const std::string& client_token,
                                    const std::optional<std::vector<std::string>>& tunnel_ids,
                                    std::chrono::milliseconds timeout = kHandshakeTimeout);

// The same with the IDs written in place: Handshake(url, token, {"id-1", "id-2"}).
inline Result<HandshakeResponse> Handshake(const std::string& api_url, const std::string& client_token,
                                           std::initializer_list<std::string> tunnel_ids,
                                           std::chrono::milliseconds timeout = kHandshakeTimeout) {
  return Handshake(api_url, client_token, std::optional<std::vector<std::string>>(tunnel_ids), timeout);
}

// A client token with a control character (CR and LF among them) would end the Authorization
// header and start another: such a token is refused with an error that does not repeat it.
Error CheckClientToken(const std::string& client_token);

}  // namespace vorlo::runner
