/*
 * Computes a key from the token and a timestamp and writes it into outgoing messages. SetLogin
 * uses the timestamp already in the message, while the other two setters stamp the current time
 * themselves if their scope is listed. NewAuthSetter lists no scopes, so its setter puts a key in
 * logins only.
 */
#include "kiv/auth/auth.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/strings.h"
#include "kiv/config/config.h"

namespace kiv::auth {

namespace {
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::string GetAuthKey(std::string_view token, int64_t timestamp) {
  std::string input(token);
  // No separator is added: token "ab" with timestamp 12 hashes "ab12".
  input += std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  return vorlo::HexEncode(std::span<const uint8_t>(digest, len));
}

bool TokenAuthSetterVerifier::HasScope(Scope s) const {
  return std::find(additionalScopes_.begin(), additionalScopes_.end(), s) !=
         additionalScopes_.end();
}

Error TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  // The caller must fill in Timestamp first, because a later change would no longer match the key.
  login.PrivilegeKey = GetAuthKey(token_, login.Timestamp);
  return {};
}

Error TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  // Without the scope the message stays untouched and the call still succeeds.
  if (!HasScope(Scope::kNewWorkConns)) return {};
  m.Timestamp = NowUnix();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Error TokenAuthSetterVerifier::SetPing(msg::Ping& m) {
  if (!HasScope(Scope::kHeartBeats)) return {};
  m.Timestamp = NowUnix();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

std::shared_ptr<Setter> NewAuthSetter(const config::AuthClientConfig& cfg) {
  if (cfg.Method == config::AuthMethodToken) {
    return std::make_shared<TokenAuthSetterVerifier>(cfg.Token);
  }
  throw std::invalid_argument("unsupported authentication method: " + cfg.Method);
}

}  // namespace kiv::auth
