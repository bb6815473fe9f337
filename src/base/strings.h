// Small text helpers: Go's Unicode white-space rules, ASCII case, hex and Base64 text, and a
// constant-time comparison.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlo {

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the Z* space separators.
bool IsSpaceRune(int32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// s split at every sep (an empty s gives one empty piece); an empty sep splits s into its
// UTF-8 sequences.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);
// True when a and b are equal with ASCII letters compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Equal length and equal bytes; the time taken depends only on the lengths, not on where the
// texts differ. For secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hex, two digits a byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const uint8_t> bytes);

// Base32 (RFC 4648 upper-case alphabet) without '=' padding: the form of our generated secrets.
std::string Base32EncodeNoPad(std::string_view bytes);

// Standard Base64 (RFC 4648, "+/" alphabet, '=' padding).
std::string Base64Encode(std::string_view bytes);
// Strict: a length that is a multiple of four, only alphabet characters, and '=' only as the
// one or two last characters. Anything else is "illegal base64 data".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vorlo
