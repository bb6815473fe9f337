// Small text helpers with Go's Unicode white-space rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlo {

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the Z* space separators.
bool IsSpaceRune(int32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// s split at every sep (an empty s gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);

}  // namespace vorlo
