// Getting a Profile: device login approved in a browser, or a one-time code.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vorlo/agent/agent.h"
#include "vorlo/agent/files.h"

namespace vorlo::agent {

// The service's answer to a device login start.
struct deviceStartResponse {
  std::string user_code;
  std::string verification_uri_complete;
  Time expires_at;

  static constexpr auto JsonFields() {
    using S = deviceStartResponse;
    return std::make_tuple(json::Field("user_code", &S::user_code),
                           json::Field("verification_uri_complete", &S::verification_uri_complete),
                           json::Field("expires_at", &S::expires_at));
  }
};

// Largest part of a service answer that is read.
inline constexpr size_t kMaxAnswerBytes = 8192;
// Largest one-time code input that is read.
inline constexpr size_t kMaxCodeInput = 256;

// POSTs `request` to base URL + path (the device endpoints' client: whole-request time-out, no
// redirects, proxies from the environment). On 200 the first JSON value of the answer's first
// 8192 bytes is decoded into *answer when one is given. Returns the status code.
Result<int> devicePostRaw(const Context& ctx, const Env& env, const std::string& baseURL,
                          std::string_view path, const Object& request, std::string* body);
template <class T>
Result<int> devicePost(const Context& ctx, const Env& env, const std::string& baseURL,
                       std::string_view path, const Object& request, T* answer) {
  std::string body;
  auto status = devicePostRaw(ctx, env, baseURL, path, request, &body);
  if (!status) return status;
  if (*status == 200 && answer != nullptr) {
    if (!json::DecodeFirst(body, *answer)) {
      return Error::New("invalid device authorization response");
    }
  }
  return status;
}

// `vorlo agent login [--wait] [--new]`.
Result<void> deviceLogin(const Context& ctx, const std::string& dir, std::ostream& out,
                         const std::string& baseURL, bool wait, bool fresh, const Env& env);

// `vorlo agent redeem --code-stdin`.
Result<void> redeem(const Context& ctx, const std::string& dir, std::istream& in, std::ostream& out,
                    const std::string& baseURL, const Env& env);

// The label the service shows for this machine: its host name cut to 64 bytes, or "".
std::string machineLabel(const Env& env);

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

}  // namespace vorlo::agent
