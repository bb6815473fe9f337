// Authentication setter: fills the authentication fields of the messages that identify the
// client to the tunnel server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/msg/messages.h"

namespace kiv::config {
struct AuthClientConfig;
}

namespace kiv::auth {

using vorlo::Error;

class Setter {
 public:
  virtual ~Setter() = default;
  virtual Error SetLogin(msg::Login& login) = 0;
  virtual Error SetNewWorkConn(msg::NewWorkConn& m) = 0;
  virtual Error SetPing(msg::Ping& m) = 0;
};

// Token authentication. Scopes name the further messages that carry a key (none here).
class TokenAuthSetterVerifier final : public Setter {
 public:
  enum class Scope { kHeartBeats, kNewWorkConns };

  explicit TokenAuthSetterVerifier(std::string token, std::vector<Scope> additionalScopes = {})
      : token_(std::move(token)), additionalScopes_(std::move(additionalScopes)) {}

  // PrivilegeKey = GetAuthKey(token, login.Timestamp).
  Error SetLogin(msg::Login& login) override;
  // Stamp the current time and a key only when their scope is enabled.
  Error SetNewWorkConn(msg::NewWorkConn& m) override;
  Error SetPing(msg::Ping& m) override;

 private:
  bool HasScope(Scope s) const;
  std::string token_;
  std::vector<Scope> additionalScopes_;
};

// The setter for the configured method. "token" (the only method in use) gives a
// TokenAuthSetterVerifier with no additional scopes; any other method is a programming error
// (the configuration's Complete always sets one) and throws std::invalid_argument.
std::shared_ptr<Setter> NewAuthSetter(const config::AuthClientConfig& cfg);

// Lower-case hex MD5 of the token's bytes followed by the timestamp in decimal.
std::string GetAuthKey(std::string_view token, int64_t timestamp);

}  // namespace kiv::auth
