#include "kiv/auth/auth.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kiv/config/config.h"

using namespace kiv;

namespace {

TEST(Auth, GetAuthKeyKnownAnswers) {
  // MD5 of the decimal timestamp alone (empty token), RFC 1321.
  EXPECT_EQ(auth::GetAuthKey("", 1700000000), "24920decf83f6960b80f737a28eeafc1");
  EXPECT_EQ(auth::GetAuthKey("", -5), "47c1b025fa18ea96c33fbb6718688c0f");
  EXPECT_EQ(auth::GetAuthKey("", 0), "cfcd208495d565ef66e7dff9f98764da");
  // The token's bytes come first: MD5("tok42"), computed with md5sum.
  EXPECT_EQ(auth::GetAuthKey("tok", 42), "8f80a3ed4adefef2feffb6dac6c0562f");
  // Token bytes are taken as they are (UTF-8 here); the largest timestamp in decimal.
  EXPECT_EQ(auth::GetAuthKey("token-with-\u00e9-", INT64_MAX), "21434ced21a308213eb499bfa6aedb25");
}

TEST(Auth, TokenSetterFillsLoginOnly) {
  config::AuthClientConfig cfg;
  cfg.Method = "token";
  auto setter = auth::NewAuthSetter(cfg);
  ASSERT_NE(setter, nullptr);

  msg::Login login;
  login.Timestamp = 1700000000;
  EXPECT_FALSE(setter->SetLogin(login));
  EXPECT_EQ(login.PrivilegeKey, "24920decf83f6960b80f737a28eeafc1");
  EXPECT_EQ(login.Timestamp, 1700000000);

  msg::NewWorkConn wc;
  wc.RunID = "run";
  msg::Ping ping;
  EXPECT_FALSE(setter->SetNewWorkConn(wc));
  EXPECT_FALSE(setter->SetPing(ping));
  EXPECT_EQ(wc.PrivilegeKey, "");
  EXPECT_EQ(wc.Timestamp, 0);
  EXPECT_EQ(ping.PrivilegeKey, "");
  EXPECT_EQ(ping.Timestamp, 0);

  // With the scopes enabled the same setter stamps them (current time, keyed by the token).
  auth::TokenAuthSetterVerifier scoped(
      "", {auth::TokenAuthSetterVerifier::Scope::kHeartBeats,
           auth::TokenAuthSetterVerifier::Scope::kNewWorkConns});
  EXPECT_FALSE(scoped.SetPing(ping));
  EXPECT_GT(ping.Timestamp, 0);
  EXPECT_EQ(ping.PrivilegeKey, auth::GetAuthKey("", ping.Timestamp));

  cfg.Method = "oidc";
  EXPECT_THROW(auth::NewAuthSetter(cfg), std::invalid_argument);
}

}  // namespace
