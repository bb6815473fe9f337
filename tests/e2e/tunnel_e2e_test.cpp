// Tunnels as a user runs them: the real program, the dev service's API and tunnel server, and
// real local services, all on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "harness.h"
#include "local_services.h"
#include "vorlo/config/store.h"
#include "vorlo_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kEchoID[] = "5d1e7c7a-8a53-4a8e-9c1e-6b2f3d4c5e01";
constexpr char kWebID[] = "5d1e7c7a-8a53-4a8e-9c1e-6b2f3d4c5e02";
// The service is started with this token and the client presents the same one, so these tests need
// no account and no login.
constexpr char kToken[] = "e2e-client-token";
constexpr char kPage[] = "<html><body>hello from the local web page</body></html>";
// Closes the endpoint listing. The tests wait for it, and Listing uses it to find where to stop.
constexpr char kDone[] = "按 Ctrl+C 停止。\n";

// The dev service with one tcp tunnel to a local echo service and one http tunnel to a local page.
struct Stack {
  // echo, web and public_port are declared ahead of svc because its arguments are built from them,
  // and members are initialised in the order of declaration.
  e2e::LocalService echo{e2e::LocalService::Kind::kEcho};
  e2e::LocalService web{e2e::LocalService::Kind::kWebPage, kPage};
  int public_port = e2e::FreePort();
  devtest::DevService svc{{"--token", kToken, "--tunnel",
                           std::string("id=") + kEchoID + ",type=tcp,name=echo,local=" + echo.Addr() +
                               ",remote=" + std::to_string(public_port),
                           "--tunnel",
                           std::string("id=") + kWebID + ",type=http,name=web,local=" + web.Addr() +
                               ",subdomain=web,display=My Web"}};
  std::string home = devtest::MakeTempDir();

  // The body runs before the members are destroyed, so the home directory goes while the services
  // are still up. The client must have ended by then, which holds because the tests declare their
  // VorloProcess after the Stack.
  ~Stack() { std::filesystem::remove_all(home); }
  std::vector<std::string> Env() const { return {"HOME=" + home, "VORLO_API_URL=" + svc.api()}; }
  int VhostPort() const { return std::stoi(svc.vhost().substr(svc.vhost().rfind(':') + 1)); }
};

// Repeats an exchange until it gives the expected answer (the tunnel needs a moment to come up).
std::string ExchangeUntil(int port, const std::string& data, const std::function<bool(const std::string&)>& good,
                          size_t until_bytes = 0) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = e2e::Exchange(port, data, until_bytes);
    // The predicate lets the caller ask for an exact echo or just for a page that contains some
    // text. If none of the answers passes in time, the last one is returned.
    if (good(got)) break;
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

void ExpectRelays(const Stack& s) {
  const std::string line = "a line echoed through the tunnel\n";
  // Comes first because it retries until the tunnel is up. The large exchange below is tried once
  // and relies on that.
  EXPECT_EQ(ExchangeUntil(s.public_port, line, [&](const std::string& g) { return g == line; }, line.size()), line);

  // A larger random payload comes back byte for byte.
  std::string blob(1 << 20, '\0');
  // The fixed seed gives the same 1,048,576 bytes on each run, so a failure can be repeated. The
  // cast below keeps the low eight bits of each number, so zero bytes and line feeds occur in the
  // data too.
  std::mt19937 rng(7);
  for (auto& c : blob) c = static_cast<char>(rng());
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both megabytes, as EXPECT_EQ
  // would.
  EXPECT_TRUE(e2e::Exchange(s.public_port, blob, blob.size(), 20000) == blob);

  const int vport = s.VhostPort();
  const std::string request = "GET / HTTP/1.1\r\nHost: web.localhost:" + std::to_string(vport) +
                              "\r\nConnection: close\r\n\r\n";
  const std::string page = ExchangeUntil(vport, request, [](const std::string& g) {
    return g.find(kPage) != std::string::npos;
  });
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find(kPage), std::string::npos) << page;
}

// The endpoint listing out of the program's output, without the resolved-address lines (those
// depend on this machine's resolver).
std::string Listing(const std::string& out) {
  const size_t start = out.find("\n隧道访问信息");
  const size_t end = out.find(kDone);
  // Without this check a missing start would make substr throw. The empty string makes the
  // comparison in the test fail instead and show the expected listing.
  if (start == std::string::npos || end == std::string::npos) return "";
  std::string listing, line;
  // The range takes in kDone with its line feed, so the last line is complete and the loop, which
  // adds a line only at its line feed, does not drop it. Going byte by byte is fine for the
  // Chinese text, since a line feed byte does not occur inside a UTF-8 sequence.
  for (const char c : out.substr(start, end + std::strlen(kDone) - start)) {
    line.push_back(c);
    if (c != '\n') continue;
    if (!line.starts_with("  当前解析 IP / Resolved IP: ")) listing += line;
    line.clear();
  }
  return listing;
}

}  // namespace

TEST(TunnelE2E, DirectModeRelaysTcpAndHttpAndEndsWithZeroOnInterrupt) {
  Stack s;
  ASSERT_TRUE(s.svc.ok()) << s.svc.Log();
  // The space after the comma is deliberate input: the list has to be split and trimmed for both
  // IDs to be recognised.
  e2e::VorloProcess vorlo({"--token", kToken, "--tunnel", std::string(kEchoID) + ", " + kWebID}, s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  ExpectRelays(s);

  const std::string vport = std::to_string(s.VhostPort());
  const std::string pport = std::to_string(s.public_port);
  // The http tunnel was given display=My Web, and the listing shows that instead of its name
  // "web". The tcp tunnel has no display name and appears as "echo".
  EXPECT_EQ(Listing(vorlo.Out()),
            "\n隧道访问信息 / Tunnel access information:\n"
            "\n[TCP] echo\n"
            "  本地服务 / Local service: " + s.echo.Addr() + "\n"
            "  公网地址 / Public URL: tcp://localhost:" + pport + "\n"
            "  公网主机 / Public host: localhost\n"
            "  公网端口 / Public port: " + pport + "\n"
            "  使用对应服务的客户端连接上述主机和端口（例如 SSH、远程桌面或数据库客户端）。\n"
            "\n[HTTP] My Web\n"
            "  本地服务 / Local service: " + s.web.Addr() + "\n"
            "  公网地址 / Public URL: http://web.localhost:" + vport + "\n"
            "  公网主机 / Public host: web.localhost\n"
            "  公网端口 / Public port: " + vport + "\n"
            "  在浏览器打开上述公网地址；请使用域名访问。\n"
            "\n以上为分配的访问入口；隧道启动成功后可用。请保持客户端运行，按 Ctrl+C 停止。\n");
  // localhost resolves on any machine; its addresses are listed once under the tcp tunnel.
  EXPECT_NE(vorlo.Out().find("  当前解析 IP / Resolved IP: "), std::string::npos);
  EXPECT_NE(vorlo.Out().find("msg=\"handshake ok\" server=" + s.svc.tunnel() + " proxies=2\n"), std::string::npos);

  vorlo.Signal(SIGINT);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
  EXPECT_EQ(vorlo.Err(), "");
  // The public side is gone with the client.
  EXPECT_EQ(e2e::Exchange(s.public_port, "x", 1, 500), "");
}

TEST(TunnelE2E, ConnectWithTheSavedConfiguration) {
  Stack s;
  ASSERT_TRUE(s.svc.ok()) << s.svc.Log();
  // The path the program derives from HOME, so the configuration saved here is the one the child
  // process loads.
  vorlo::config::Store store{s.home + "/.config/vorlo/config.json"};
  vorlo::config::Config cfg;
  cfg.APIURL = "https://elsewhere.invalid";  // never used: the built-in (here: overridden) URL is
  cfg.ClientToken = kToken;
  cfg.TunnelIDs = std::vector<std::string>{kEchoID, kWebID};
  ASSERT_TRUE(store.Save(cfg).has_value());

  e2e::VorloProcess vorlo({"connect"}, s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  // The handshake line comes before the listing, so the endpoints are printed only once the
  // service has accepted the token and the tunnel IDs.
  EXPECT_TRUE(vorlo.Out().starts_with("Connecting to " + s.svc.api() + " (2 tunnel(s))...\n"
                                      "Handshake OK. Starting tunnel client via " + s.svc.tunnel() +
                                      ". Keep this window open; press Ctrl+C to stop.\n"
                                      "\n隧道访问信息 / Tunnel access information:\n"))
      << vorlo.Out();
  ExpectRelays(s);
  vorlo.Signal(SIGINT);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
  EXPECT_EQ(vorlo.Err(), "");
}

TEST(TunnelE2E, AnUnrunnablePlanFailsBeforeTheEngineStarts) {
  // A service that hands out a proxy type the client cannot run.
  testsupport::LocalService api([](const testsupport::SeenRequest&) {
    // The first proxy could run and the second could not. The expected exit code 1 shows that one
    // unsupported type fails the plan as a whole.
    return testsupport::Answer(200, R"({"server_addr":"127.0.0.1:1","client_token":"x","proxies":[)"
                                   R"({"type":"tcp","name":"ok","local_addr":"127.0.0.1:22"},)"
                                   R"({"type":"udp","name":"dns","local_addr":"127.0.0.1:53"}]})");
  });
  const std::string home = devtest::MakeTempDir();
  const std::vector<std::string> env = {"HOME=" + home, "VORLO_API_URL=" + api.Base()};
  auto direct = e2e::RunVorlo({"--token", "t", "--tunnel", kEchoID}, env);
  EXPECT_EQ(direct.code, 1);
  // The prefix tells the two ways in apart: "run:" with a token and tunnel on the command line,
  // "connect:" with a saved configuration.
  EXPECT_EQ(direct.err, "run: unsupported proxy type \"udp\"\n");

  vorlo::config::Store store{home + "/.config/vorlo/config.json"};
  vorlo::config::Config cfg;
  // No APIURL is set, since VORLO_API_URL in the environment supplies the address.
  cfg.ClientToken = "t";
  cfg.TunnelIDs = std::vector<std::string>{kEchoID};
  ASSERT_TRUE(store.Save(cfg).has_value());
  auto saved = e2e::RunVorlo({}, env);  // the default command connects with a saved configuration
  EXPECT_EQ(saved.code, 1);
  EXPECT_EQ(saved.err, "connect: unsupported proxy type \"udp\"\n");
  // With a saved configuration the listing is printed before the plan is refused, so the
  // unsupported proxy still shows up in the output.
  EXPECT_NE(saved.out.find("\n[UDP] dns\n"), std::string::npos) << saved.out;
  std::filesystem::remove_all(home);
}
