#include "kiv/client/admin_auth.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::client {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char v = 0;
  for (size_t i = 0; i < a.size(); ++i) v = v | static_cast<unsigned char>(a[i] ^ b[i]);
  return v == 0;
}

namespace {

bool Base64Decode(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        if (i + 4 != in.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return true;
}

// user and password of an HTTP Basic authorization header.
bool ParseBasicAuth(std::string_view h, std::string& user, std::string& pass) {
  constexpr std::string_view prefix = "Basic ";
  if (h.size() < prefix.size() || !vorlo::json::detail::EqualFoldASCII(h.substr(0, prefix.size()), prefix)) {
    return false;
  }
  std::string decoded;
  if (!Base64Decode(h.substr(prefix.size()), decoded)) return false;
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  pass = decoded.substr(colon + 1);
  return true;
}

}  // namespace

bool HTTPAuthMiddleware::Check(const std::string& authorization) const {
  if (user.empty() && passwd.empty()) return true;
  std::string u, p;
  if (!ParseBasicAuth(authorization, u, p)) return false;
  bool userOK = ConstantTimeEqual(u, user);
  bool passOK = ConstantTimeEqual(p, passwd);
  return userOK && passOK;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    auto seg = rest.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace kiv::client
