// The service API client against the dev service, which refuses any request that is not exactly
// what a correct client sends (key order, left-out empty fields, Content-Type, cookies).
#include <gtest/gtest.h>

#include "harness.h"
#include "vorlo/api/client.h"

using namespace vorlo;

TEST(APIClientE2E, EveryOperationAgainstTheDevService) {
  devtest::DevService svc({"--user", "ops@example.com:s3cret&<pass>"});
  ASSERT_TRUE(svc.ok()) << svc.Log();
  const Context ctx = Context::Background();
  api::Client c(svc.api() + "/");

  // Signed out, the account's endpoints refuse; the release manifest is public.
  auto anonymous = c.ListTunnels(ctx);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Message(), "401 not signed in");
  auto release = c.LatestRelease(ctx);
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_FALSE(release->Version.empty());
  EXPECT_EQ(release->Platforms.count("windows-amd64"), 1u);

  ASSERT_TRUE(c.Login(ctx, "ops@example.com", "s3cret&<pass>"));
  auto me = c.CurrentUser(ctx);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->Email, "ops@example.com");
  EXPECT_EQ(me->TunnelUsed, "0");

  auto tcp = c.CreateTunnel(ctx, {"tcp", "", "", "127.0.0.1:22"});
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto web = c.CreateTunnel(ctx, {"http", "site", "site", "[::1]:8080"});
  ASSERT_TRUE(web) << web.error().Message();
  EXPECT_EQ(web->Subdomain, "site");
  EXPECT_NE(web->PublicURL.find("site."), std::string::npos);
  auto taken = c.CreateTunnel(ctx, {"http", "other", "site", "127.0.0.1:80"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().As<api::APIError>()->Status, 409);

  auto list = c.ListTunnels(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Type, "tcp");
  EXPECT_NE((*list)[0].RemotePort, 0);
  EXPECT_TRUE((*list)[1].Runnable);
  EXPECT_FALSE((*list)[1].ExpiresAt.IsZero());
  EXPECT_FALSE((*list)[1].ReleaseAfter.has_value());

  auto token = c.CreateToken(ctx, "raspberry-pi-ops-2026-03-05T09:07:02Z");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->Label, "raspberry-pi-ops-2026-03-05T09:07:02Z");
  EXPECT_FALSE(token->Plaintext.empty());

  auto verification = c.VerificationStatus(ctx);
  ASSERT_TRUE(verification) << verification.error().Message();
  EXPECT_FALSE(verification->Providers.empty());

  ASSERT_TRUE(c.DeleteToken(ctx, token->ID));
  EXPECT_EQ(c.DeleteToken(ctx, token->ID).error().Message(), "404 client token not found");
  ASSERT_TRUE(c.DeleteTunnel(ctx, tcp->ID));
  EXPECT_EQ(c.ListTunnels(ctx)->size(), 1u);

  // Another client has no session of its own; after Logout neither has this one.
  EXPECT_FALSE(api::Client(svc.api()).ListTunnels(ctx));
  ASSERT_TRUE(c.Logout(ctx));
  EXPECT_EQ(c.ListTunnels(ctx).error().Message(), "401 not signed in");
}
