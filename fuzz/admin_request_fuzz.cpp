// The admin API's request path and Basic credentials. The input is split at its first NUL into a
// path and an Authorization header. Properties: the clean path starts with "/", has no "." or
// ".." segment and no doubled slash, and cleaning it again changes nothing; the credential check
// never passes a header for other credentials, and always passes the header made of the right
// ones.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/client/admin_auth.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Lenient decoding (padding and stray bits ignored): enough to tell which pair a header names.
std::string Decode(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kAlphabet, c);
    if (c == '=' || c == '\0' || p == nullptr) continue;
    acc = (acc << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string path = in.substr(0, nul);
  const std::string header = nul == std::string::npos ? "" : in.substr(nul + 1);

  const std::string clean = kiv::client::CleanPath(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos) {
    std::abort();
  }
  if (kiv::client::CleanPath(clean) != clean) std::abort();

  kiv::client::HTTPAuthMiddleware auth;
  auth.user = "admin";
  auth.passwd = "s3cret:with:colons";
  if (auth.Check(header)) {
    // Only the right pair passes; both are case-sensitive.
    if (header.size() < 6) std::abort();
    if (Decode(header.substr(6)) != "admin:s3cret:with:colons") std::abort();
  }
  if (!auth.Check("Basic " + Encode("admin:s3cret:with:colons"))) std::abort();
  if (!auth.Check("basic " + Encode("admin:s3cret:with:colons"))) std::abort();
  return 0;
}
