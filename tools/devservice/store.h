// The service's state: accounts, sign-in sessions, tunnels, client tokens, the tokens handed to
// the tunnel server by handshakes, device logins and one-time codes.
//
// Secrets (passwords, session cookies, client tokens, tunnel-server tokens, device codes,
// exchange keys, one-time codes) are kept only as digests. The store is used from the service's
// single thread; Save() writes the durable part to the state file when one is configured.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "util.h"

namespace devservice {

struct User {
  std::string id;
  std::string email;
  std::string password_salt;
  std::string password_hash;  // empty: cannot sign in
};

struct Tunnel {
  std::string id;
  std::string owner;  // user ID
  std::string name;   // unique per owner; the proxy name at the tunnel server
  std::string type;   // "tcp" or "http"
  std::string subdomain;
  int remote_port = 0;
  std::string local_addr;
  std::string display;
  TimePoint created_at{};
};

struct ClientToken {
  std::string id;
  std::string owner;
  std::string label;
  std::string hash;       // SHA-256 of the secret
  std::string tunnel_id;  // empty: every tunnel of the owner
  std::optional<TimePoint> expires_at;
  TimePoint created_at{};
};

// What a handshake granted: the tunnel server accepts its token for these tunnels.
struct Grant {
  std::string token_id;
  std::vector<std::string> tunnel_ids;
};

struct DeviceLogin {
  std::string device_hash;
  std::string key_hash;
  std::string label;
  std::string user_code;
  TimePoint expires_at{};
  enum class State { kPending, kApproved, kDenied, kDelivered } state = State::kPending;
  std::string tunnel_id;  // set on approval
  std::optional<TimePoint> last_poll;
};

struct BootstrapCode {
  std::string hash;
  std::string tunnel_id;
  TimePoint expires_at{};
  std::string key_hash;   // the exchange key it is bound to, after the first redemption
  std::string token_id;   // the token its last redemption issued
};

class Store {
 public:
  explicit Store(const Options& opts) : opts_(opts) {}

  // Loads the state file (when configured and present) and applies the seeds. Returns an error
  // text on failure.
  std::string Init();
  void Save();

  // Accounts and sessions.
  const User* CheckPassword(const std::string& email, const std::string& password);
  std::string NewSession(const std::string& user_id);  // returns the cookie value
  const User* SessionUser(const std::string& cookie_value);
  bool EndSession(const std::string& cookie_value);
  const User* FindUser(const std::string& id) const;

  // Tunnels.
  std::vector<const Tunnel*> TunnelsOf(const std::string& owner) const;
  const Tunnel* FindTunnel(const std::string& id) const;
  const Tunnel* FindTunnelBySubdomain(const std::string& sub) const;
  // Creates a tunnel; on failure returns nullptr with an HTTP status and a message.
  const Tunnel* CreateTunnel(const std::string& owner, const std::string& type,
                             const std::string& name, const std::string& subdomain,
                             const std::string& local_addr, int* status, std::string* message);
  bool DeleteTunnel(const std::string& owner, const std::string& id);

  // Client tokens. CreateToken returns the token record and its secret.
  const ClientToken* CreateToken(const std::string& owner, const std::string& label,
                                 const std::string& tunnel_id,
                                 std::optional<TimePoint> expires_at, std::string* secret);
  bool DeleteToken(const std::string& owner, const std::string& id);
  bool RevokeToken(const std::string& id);
  // The live (not expired, not revoked) token with this secret.
  const ClientToken* FindToken(const std::string& secret) const;
  bool TokenCovers(const ClientToken& t, const Tunnel& tunnel) const;

  // Tunnel-server tokens issued by handshakes.
  std::string IssueGrant(const std::string& token_id, std::vector<std::string> tunnel_ids);
  // The grant for a tunnel-server token, while its client token lives.
  const Grant* FindGrant(const std::string& secret) const;

  // Device logins.
  std::map<std::string, DeviceLogin>& DeviceLogins() { return devices_; }
  DeviceLogin* FindDeviceByUserCode(const std::string& user_code);
  std::string NewUserCode() const;

  // One-time codes.
  std::map<std::string, BootstrapCode>& Codes() { return codes_; }
  std::string NewCode(const std::string& tunnel_id, TimePoint expires_at);  // returns the code

  const Options& opts() const { return opts_; }
  size_t TunnelCount(const std::string& owner) const;

 private:
  const User* AddUser(const std::string& email, const std::string& password);
  std::string Load();

  const Options& opts_;
  std::map<std::string, User> users_;  // by ID
  std::map<std::string, std::pair<std::string, TimePoint>> sessions_;  // hash -> user, expiry
  std::map<std::string, Tunnel> tunnels_;
  std::map<std::string, ClientToken> tokens_;  // by ID
  std::map<std::string, Grant> grants_;        // by token hash
  std::map<std::string, DeviceLogin> devices_;  // by device-code hash
  std::map<std::string, BootstrapCode> codes_;  // by code hash
};

}  // namespace devservice
