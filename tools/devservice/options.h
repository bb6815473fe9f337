// Command line of the dev service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/service_settings.h"
#include "faults.h"

namespace devservice {

struct TunnelSeed {
  std::string id;
  std::string type;  // "tcp" or "http"
  std::string name;
  std::string local_addr;
  int remote_port = 0;
  std::string subdomain;
  std::string display;
};

struct UserSeed {
  std::string email;
  std::string password;
};

struct CodeSeed {
  std::string code;
  std::string tunnel_id;
};

// Upper bound of --work-conn-pool: each ready work connection is a stream the client keeps open.
inline constexpr int kMaxWorkConnPool = 100;

struct Options {
  std::string api_listen = "127.0.0.1:0";
  std::string tunnel_listen = "127.0.0.1:0";
  std::string vhost_listen = "127.0.0.1:0";
  std::string public_host = "localhost";
  std::vector<UserSeed> users;
  std::vector<std::string> tokens;
  std::vector<TunnelSeed> tunnels;
  std::vector<CodeSeed> codes;
  std::string state_file;
  std::string ready_file;
  std::vector<Fault> faults;
  std::string auth_token;  // the tunnel server's login token (empty: only the timestamp is hashed)
  std::string bootstrap_prefix{vorlo::kBootstrapCodePrefix};
  std::string auto_approve;  // tunnel ID that every device login is approved for at once
  int device_ttl_seconds = 600;
  int device_poll_interval_seconds = 5;
  int code_ttl_seconds = 900;
  int profile_ttl_seconds = 30 * 24 * 3600;
  int session_ttl_seconds = 24 * 3600;
  int tunnel_limit = 10;
  // Work connections kept ready per client session: the client's "pool_count", at most this.
  int work_conn_pool = 5;
  std::string release_version = "1.4.0";
  bool help = false;
};

// Parses argv; on failure returns std::nullopt and sets *error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);
// Parses one --tunnel SPEC.
std::optional<TunnelSeed> ParseTunnelSpec(const std::string& spec, std::string* error);

extern const char* kUsage;

}  // namespace devservice
