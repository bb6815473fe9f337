// The handshake as a user meets it: the real program against the dev service's HTTP API.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "vorlo_process.h"

namespace {

constexpr char kTunnelA[] = "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";
constexpr char kTunnelB[] = "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e11";
const std::string kCode = "vorboot_" + std::string(52, 'C');
const std::string kExchangeKey(52, 'K');

}  // namespace

TEST(HandshakeE2E, RefusalsAndTransportFailureExitOne) {
  devtest::DevService svc({"--token", "seed-token", "--tunnel",
                           std::string("id=") + kTunnelA + ",type=tcp,name=a,local=127.0.0.1:9",
                           "--tunnel", std::string("id=") + kTunnelB + ",type=tcp,name=b,local=127.0.0.1:9",
                           "--code", kCode + "=" + kTunnelA});
  ASSERT_TRUE(svc.ok()) << svc.Log();
  // A token that is good for tunnel A only.
  devtest::Http http;
  auto profile = http.PostJSON(svc.api() + "/api/agent/redeem",
                               R"({"code":")" + kCode + R"(","exchange_key":")" + kExchangeKey + R"("})");
  ASSERT_EQ(profile.status, 200) << profile.body;
  const std::string one_tunnel_token(profile.Json().at("token").as_string());

  const std::string home = devtest::MakeTempDir();
  struct Case {
    std::string token, tunnels, api, err;
  };
  const std::vector<Case> cases = {
      {one_tunnel_token, kTunnelB, svc.api(),
       std::string(R"(handshake: handshake 403: {"error":"client token is not valid for tunnel )") + kTunnelB +
           "\"}\n"},
      {"no-such-token", std::string(kTunnelA) + ", " + kTunnelB, svc.api() + "/",
       "handshake: handshake 401: {\"error\":\"invalid or expired client token\"}\n"},
      {"seed-token", "not-a-uuid", svc.api(), "handshake: handshake 400: {\"error\":\"invalid tunnel id \\\"not-a-uuid\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = e2e::RunVorlo({"--token", c.token, "--tunnel", c.tunnels}, {"HOME=" + home, "VORLO_API_URL=" + c.api});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // Nothing listens on the API address: the transport failure is reported the same way.
  const std::string dead_api = svc.api();
  svc.Stop();
  auto r = e2e::RunVorlo({"--token", "seed-token", "--tunnel", kTunnelA},
                         {"HOME=" + home, "VORLO_API_URL=" + dead_api});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("handshake: handshake request: ")) << r.err;
  // The direct mode never touches the configuration file.
  EXPECT_FALSE(std::filesystem::exists(home + "/.config"));
  std::filesystem::remove_all(home);
}
