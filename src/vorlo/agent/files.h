// The agent directory, its records and the file primitives every agent command uses.
//
// The agent directory is <roaming configuration folder>/vorlo/agent, owner-only. It holds:
//   <id>.json                 Profile (a credential)
//   <id>.runtime.json         runtimeState of a running background process
//   <id>.run.lock             lock: one background process per tunnel
//   <id>.log, <id>.log.previous   output of the background process
//   device-login.json/.lock   deviceLoginState and its lock
//   exchange-<sha256>.json/.json.lock   exchangeRecord of one one-time code and its lock
// Records are compact JSON without a trailing line break, replaced atomically.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/platform/platform.h"
#include "base/time.h"

namespace vorlo::agent {

// The authorization of this machine for one tunnel.
struct Profile {
  std::string token;  // client token for the handshake: a secret
  std::string token_id;
  std::string tunnel_id;
  Time expires_at;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &Profile::token),
                           json::Field("token_id", &Profile::token_id),
                           json::Field("tunnel_id", &Profile::tunnel_id),
                           json::Field("expires_at", &Profile::expires_at));
  }
};

// One pending or finished device login.
struct deviceLoginState {
  std::string device_code;   // our secret naming this login to the service
  std::string exchange_key;  // our secret proving later polls come from this machine
  std::string user_code;
  std::string verification_uri_complete;
  Time expires_at;  // unset until the service answered the start
  Time next_poll;
  std::string tunnel_id;  // once authorized

  static constexpr auto JsonFields() {
    using S = deviceLoginState;
    return std::make_tuple(
        json::Field("device_code", &S::device_code), json::Field("exchange_key", &S::exchange_key),
        json::Field("user_code", &S::user_code),
        json::Field("verification_uri_complete", &S::verification_uri_complete),
        json::Field("expires_at", &S::expires_at), json::Field("next_poll", &S::next_poll),
        json::Field("tunnel_id", &S::tunnel_id, json::kOmitEmpty));
  }
};

// How to reach a running background process.
struct runtimeState {
  std::string address;  // "127.0.0.1:<port>" of its control server
  std::string secret;   // bearer credential of that server, new for every run

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("address", &runtimeState::address),
                           json::Field("secret", &runtimeState::secret));
  }
};

// One redeemed or half-redeemed one-time code.
struct exchangeRecord {
  std::string key;  // exchange key sent on every attempt with this code
  std::string tunnel_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &exchangeRecord::key),
                           json::Field("tunnel_id", &exchangeRecord::tunnel_id, json::kOmitEmpty));
  }
};

// The live state of one tunnel, as status, up and the control server report it.
struct Status {
  std::string tunnel_id;
  std::string state;  // "stopped", "connecting", "connected" or "error"
  std::string public_url;
  std::string local_addr;
  bool local_reachable = false;
  std::string public_reachability;  // always "not_checked"
  std::string error;
  std::string log_path;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tunnel_id", &Status::tunnel_id),
                           json::Field("state", &Status::state),
                           json::Field("public_url", &Status::public_url, json::kOmitEmpty),
                           json::Field("local_addr", &Status::local_addr, json::kOmitEmpty),
                           json::Field("local_reachable", &Status::local_reachable),
                           json::Field("public_reachability", &Status::public_reachability),
                           json::Field("error", &Status::error, json::kOmitEmpty),
                           json::Field("log_path", &Status::log_path));
  }
};

// ---- the directory ----------------------------------------------------------------------------

// The agent directory, created when missing and restricted to the user on every call.
Result<std::string> rootDir();
// Creates `path` with its parents and restricts it to the current user.
Result<void> privateDir(const std::string& path);

// Paths of the files in the agent directory `dir`.
std::string profilePath(const std::string& dir, const std::string& id);
std::string runtimePath(const std::string& dir, const std::string& id);
std::string runLockPath(const std::string& dir, const std::string& id);
std::string logPath(const std::string& dir, const std::string& id);

// ---- primitives -------------------------------------------------------------------------------

// An exclusive lock on the first byte of `path` that fails at once when held elsewhere.
Result<platform::FileLock> lockFile(const std::string& path);
void unlockFile(platform::FileLock& lock);

// Replaces `path` atomically with the record's compact JSON (owner read/write).
template <class T>
Result<void> writeJSON(const std::string& path, const T& record) {
  auto text = json::Marshal(record);
  if (!text) return text.error();
  if (Error err = platform::WriteFileAtomic(path, *text)) return err;
  return {};
}

// Fills `record` from the file, which must hold exactly one JSON object. A missing file gives an
// error for which isMissing() holds.
template <class T>
Result<void> readJSON(const std::string& path, T& record) {
  auto data = platform::ReadFile(path);
  if (!data) return data.error();
  auto v = json::ParseDocument(*data);
  if (!v) return v.error();
  if (!v->is_object()) {
    return Errorf("json: cannot unmarshal %s into an agent record", json::detail::KindName(*v));
  }
  return json::FromValue(*v, record);
}
bool isMissing(const Error& err);

// A tunnel ID in canonical form: 8-4-4-4-12 lower-case hex digits.
bool validID(std::string_view text);

// 32 bytes of the secure random source in unpadded base32: 52 characters. A failing random
// source ends the process.
std::string secret();


// ---- answers ----------------------------------------------------------------------------------

// An answer object: keys are written in ascending byte order.
using Object = std::map<std::string, boost::json::value>;

// Writes one JSON value and a line feed.
template <class T>
Result<void> printJSON(std::ostream& out, const T& value) {
  auto text = json::Marshal(value);
  if (!text) return text.error();
  out << *text << '\n';
  out.flush();
  return {};
}

}  // namespace vorlo::agent
