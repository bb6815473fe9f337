// Settings that the program shares with the hosted service: both sides must agree on them.
#pragma once

#include <string_view>

namespace vorlo {

// Every one-time bootstrap code that the service hands out for an unattended machine begins with
// these eight characters (lower-case letters and underscores, ending in an underscore); the other
// 52 characters are base32. The agent refuses anything else before sending it anywhere.
inline constexpr std::string_view kBootstrapCodePrefix = "vorboot_";
inline constexpr size_t kBootstrapCodeLength = 60;

}  // namespace vorlo
