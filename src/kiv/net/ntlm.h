// NTLM (NTLMv2) messages for proxy authentication, computed with OpenSSL primitives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::ntlm {

using Bytes = std::vector<uint8_t>;

// Building blocks (exposed for known-answer tests).
Bytes Utf16le(std::string_view utf8);
Bytes NtowfV1(std::string_view password);  // MD4(UTF-16LE(password))
Bytes NtowfV2(std::string_view password, std::string_view user, std::string_view domain);
Bytes HmacMd5(const Bytes& key, const Bytes& data);
// 01 01, 6 zero bytes, time (little-endian FILETIME), client challenge, 4 zero bytes,
// target info, 4 zero bytes.
Bytes TempBlob(uint64_t filetime, const Bytes& client_challenge, const Bytes& target_info);
// NTProofStr + temp blob.
Bytes NtV2Response(const Bytes& ntowfv2, const Bytes& server_challenge, const Bytes& temp);
// HMAC-MD5(NTOWFv2, server challenge + client challenge) + client challenge.
Bytes LmV2Response(const Bytes& ntowfv2, const Bytes& server_challenge,
                   const Bytes& client_challenge);

// The first message: domain (may be empty) and workstation (may be empty), in OEM encoding.
Bytes NegotiateMessage(std::string_view domain, std::string_view workstation);

struct Challenge {
  uint32_t flags = 0;
  Bytes server_challenge;  // 8 bytes
  Bytes target_info;       // raw AV pairs
  std::string target_name;
  bool has_timestamp = false;
  uint64_t timestamp = 0;  // MsvAvTimestamp when present
};
vorlo::Result<Challenge> ParseChallenge(const Bytes& msg);

// The third message. client_challenge (8 bytes) and filetime (used when the challenge carries
// no timestamp) are inputs so that tests are deterministic; AuthenticateMessage picks them.
Bytes AuthenticateMessageWith(const Challenge& ch, std::string_view user, std::string_view password,
                              std::string_view domain, const Bytes& client_challenge,
                              uint64_t filetime);
vorlo::Result<Bytes> AuthenticateMessage(const Bytes& challenge, std::string_view user,
                                         std::string_view password, std::string_view domain);

// Splits "DOMAIN\user" into domain and user ("" domain without a backslash).
std::pair<std::string, std::string> SplitDomainUser(std::string_view name);

}  // namespace kiv::ntlm
