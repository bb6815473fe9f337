// `vorlo setup` (and `vorlo` without a configuration) as a new user meets it: the real program
// with answers piped to its standard input, against the dev service's API and tunnel server.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "harness.h"
#include "local_services.h"
#include "vorlo_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kEchoID[] = "7f3c9a10-2b4d-4e6f-8a1b-3c5d7e9f1a01";
constexpr char kWebID[] = "7f3c9a10-2b4d-4e6f-8a1b-3c5d7e9f1a02";
constexpr char kEmail[] = "new.user@example.com";
constexpr char kPassword[] = "correct horse battery";
constexpr char kPage[] = "<html><body>hello from the page set up by the wizard</body></html>";
// The endpoint listing ends with this text, so a test that has waited for it knows the whole
// listing has been printed.
constexpr char kDone[] = "按 Ctrl+C 停止。\n";
// Standard input is a pipe here, so nothing echoes the answers or their line feeds. Prompts that
// wait for an answer therefore run straight on from one another, as in "Email: Password: Tunnel
// setup".
constexpr char kSignIn[] =
    "Email: Password: Tunnel setup\n  1) Use existing tunnel\n  2) Create new tunnel\nChoose: ";

// The dev service with an account that owns a tcp tunnel to an echo service and an http tunnel to
// a web page, and a second account without tunnels.
struct Stack {
  // The order of the members matters: they are initialised from top to bottom, and svc's arguments
  // use the addresses of echo and web as well as public_port. Destruction runs the other way, so
  // the dev service stops before the local services its tunnels lead to.
  e2e::LocalService echo{e2e::LocalService::Kind::kEcho};
  e2e::LocalService web{e2e::LocalService::Kind::kWebPage, kPage};
  // Chosen before the service starts, because the same number is the echo tunnel's remote port and
  // the port the test connects to.
  int public_port = e2e::FreePort();
  devtest::DevService svc{{"--user", std::string(kEmail) + ":" + kPassword, "--user", "empty@example.com:pw",
                           "--tunnel",
                           std::string("id=") + kEchoID + ",type=tcp,name=echo,local=" + echo.Addr() +
                               ",remote=" + std::to_string(public_port),
                           "--tunnel",
                           std::string("id=") + kWebID + ",type=http,name=web,local=" + web.Addr() +
                               ",subdomain=web"}};
  std::string home = devtest::MakeTempDir();

  ~Stack() { std::filesystem::remove_all(home); }
  // HOME puts the program's configuration under the temporary directory, away from that of the
  // user running the tests, and VORLO_API_URL sends its requests to the dev service.
  std::vector<std::string> Env() const { return {"HOME=" + home, "VORLO_API_URL=" + svc.api()}; }
  std::string ConfigPath() const { return home + "/.config/vorlo/config.json"; }
  int VhostPort() const { return std::stoi(svc.vhost().substr(svc.vhost().rfind(':') + 1)); }

  // The account's tunnels as the service lists them.
  boost::json::array Tunnels() {
    // One Http object makes both requests, the login first, so that the listing is asked for as
    // the account that owns the tunnels.
    devtest::Http http;
    http.PostJSON(svc.api() + "/api/auth/login",
                  std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + R"("})");
    return http.Get(svc.api() + "/api/tunnels").Json().as_array();
  }
};

// A file that cannot be opened gives an empty string, which the callers' JSON parse then rejects
// with an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Ends each answer with a line feed, so an empty string stands for a bare Enter: {"2", ""} becomes
// "2\n\n".
std::string Answers(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Repeats an exchange until it gives the expected answer (the tunnel needs a moment to come up).
// until_bytes as for e2e::Exchange (0: until the peer closes).
std::string ExchangeUntil(int port, const std::string& data, const std::string& want, size_t until_bytes = 0) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = e2e::Exchange(port, data, until_bytes, 3000);
    if (got.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // After the deadline this is the last answer received, not an error, so the caller's expectation
  // fails and can show what came back.
  return got;
}

// "Connection: close" is needed because ExchangeUntil is called without a byte count and so reads
// until the peer closes. The Host header carries the subdomain, which selects the tunnel.
std::string FetchPage(int vhost_port, const std::string& subdomain) {
  return ExchangeUntil(vhost_port,
                       "GET / HTTP/1.1\r\nHost: " + subdomain + ".localhost:" + std::to_string(vhost_port) +
                           "\r\nConnection: close\r\n\r\n",
                       kPage);
}

}  // namespace

TEST(SetupE2E, ExistingTunnelsAreSavedInTheOrderChosenThenVorloConnects) {
  Stack s;
  ASSERT_TRUE(s.svc.ok()) << s.svc.Log();
  // The list offers 1) echo and 2) web, so "2,1" picks web first and echo second. The final "n"
  // declines the connection, which lets the program end by itself and RunVorlo return.
  auto setup = e2e::RunVorlo({"setup"}, s.Env(), Answers({kEmail, kPassword, "1", "2,1", "n"}));
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  EXPECT_EQ(setup.err, "");
  EXPECT_EQ(setup.out, std::string(kSignIn) +
                           "Select tunnels\n  1) echo\n  2) web\nChoose one or more, comma-separated: "
                           "Configuration saved for 2 tunnel(s).\n"
                           "Connect now? [Y/n]: "
                           "Setup complete. Run vorlo connect (or reopen this executable) to start your tunnels.\n");

  // The saved file: owner-only, the service's URL, a fresh client token and the IDs as chosen.
  const std::string text = ReadFile(s.ConfigPath());
  struct stat st{};
  ASSERT_EQ(::stat(s.ConfigPath().c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits before the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((s.home + "/.config/vorlo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const boost::json::object cfg = boost::json::parse(text).as_object();
  EXPECT_EQ(cfg.at("api_url").as_string(), s.svc.api());
  const std::string token(cfg.at("client_token").as_string());
  EXPECT_TRUE(token.starts_with("vct_")) << token;
  // The web ID comes before the echo ID, as in the answer "2,1". Sorted IDs or the order of the
  // menu would put echo first and fail here.
  EXPECT_EQ(boost::json::serialize(cfg.at("tunnel_ids")), std::string("[\"") + kWebID + "\",\"" + kEchoID + "\"]");
  EXPECT_TRUE(cfg.at("created_at").as_string().ends_with("Z"));
  // The file is the store's own format: indented, keys in this order, a final line feed.
  EXPECT_TRUE(text.starts_with("{\n  \"api_url\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // The password is nowhere: not on the screen, not in the file, not in the service's log.
  for (const std::string& where : {setup.out, setup.err, text, s.svc.Log()}) {
    EXPECT_EQ(where.find(kPassword), std::string::npos);
  }
  // The token was made for this machine.
  EXPECT_NE(s.svc.Log().find("msg=\"client token created\""), std::string::npos);
  EXPECT_NE(s.svc.Log().find("label=raspberry-pi-"), std::string::npos);

  // Then the first command of every day: `vorlo` with the saved configuration.
  e2e::VorloProcess vorlo({}, s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  EXPECT_TRUE(vorlo.Out().starts_with("Connecting to " + s.svc.api() + " (2 tunnel(s))...\n")) << vorlo.Out();
  const std::string line = "through the tunnel the wizard chose\n";
  // The echo comes back over a connection that need not close, so reading stops once as many bytes
  // have arrived as were sent.
  EXPECT_EQ(ExchangeUntil(s.public_port, line, line, line.size()), line);
  EXPECT_NE(FetchPage(s.VhostPort(), "web").find(kPage), std::string::npos);
  vorlo.Signal(SIGINT);
  // Wait reports a death by signal as 128 plus its number, which would be 130 for SIGINT. A result
  // of 0 therefore shows that the program caught the interrupt and exited by itself.
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
  // Checked after Wait, which joins the reader threads, so output written during shutdown is
  // included.
  EXPECT_EQ(vorlo.Err(), "");
}

TEST(SetupE2E, NewHttpTunnelWithTheDefaultSubdomainConnectsAtOnce) {
  Stack s;
  ASSERT_TRUE(s.svc.ok()) << s.svc.Log();
  // No configuration yet: plain `vorlo` starts the wizard; "Connect now?" answered with Enter.
  e2e::VorloProcess vorlo({}, s.Env(), Answers({kEmail, kPassword, "2", "", "site", s.web.Addr(), "", ""}));
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  // Compares just the beginning, because this run goes on to connect and prints the endpoint
  // listing after these lines.
  EXPECT_TRUE(vorlo.Out().starts_with(std::string(kSignIn) + "Tunnel type [http]: Tunnel name: "
                                      "Local address [127.0.0.1:3000]: Subdomain [site]: "
                                      "Configuration saved for 1 tunnel(s).\n"
                                      "Connect now? [Y/n]: Connecting to " + s.svc.api() + " (1 tunnel(s))...\n"))
      << vorlo.Out();
  EXPECT_NE(vorlo.Out().find("  公网地址 / Public URL: http://site.localhost:"), std::string::npos) << vorlo.Out();
  EXPECT_NE(FetchPage(s.VhostPort(), "site").find(kPage), std::string::npos);

  const boost::json::array tunnels = s.Tunnels();
  // The two tunnels the service was started with plus the one the wizard made, which is listed
  // last.
  ASSERT_EQ(tunnels.size(), 3u);
  const boost::json::object& made = tunnels.back().as_object();
  EXPECT_EQ(made.at("type").as_string(), "http");
  EXPECT_EQ(made.at("name").as_string(), "site");
  EXPECT_EQ(made.at("subdomain").as_string(), "site");
  EXPECT_EQ(made.at("local_addr").as_string(), s.web.Addr());
  const boost::json::object cfg = boost::json::parse(ReadFile(s.ConfigPath())).as_object();
  EXPECT_EQ(boost::json::serialize(cfg.at("tunnel_ids")), "[" + boost::json::serialize(made.at("id")) + "]");

  // Ctrl+C ends the connection that setup started: exit 0.
  vorlo.Signal(SIGINT);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
  EXPECT_EQ(vorlo.Err(), "");
}

TEST(SetupE2E, NewTcpTunnelAsksNoSubdomain) {
  Stack s;
  ASSERT_TRUE(s.svc.ok()) << s.svc.Log();
  // The name is left empty, and the connection is declined with "no" where the first test uses
  // "n", so the whole word has to be accepted too.
  auto setup = e2e::RunVorlo({"setup"}, s.Env(), Answers({kEmail, kPassword, "2", "tcp", "", s.echo.Addr(), "no"}));
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  // "Configuration saved" follows the local address prompt directly. A subdomain question in
  // between would break the match and would also take the "no" meant for "Connect now?".
  EXPECT_EQ(setup.out, std::string(kSignIn) +
                           "Tunnel type [http]: Tunnel name: Local address [127.0.0.1:3000]: "
                           "Configuration saved for 1 tunnel(s).\n"
                           "Connect now? [Y/n]: "
                           "Setup complete. Run vorlo connect (or reopen this executable) to start your tunnels.\n");
  const boost::json::array tunnels = s.Tunnels();
  ASSERT_EQ(tunnels.size(), 3u);
  const boost::json::object& made = tunnels.back().as_object();
  EXPECT_EQ(made.at("type").as_string(), "tcp");
  // The service lists the subdomain of a tcp tunnel as an empty string. A missing key would make
  // at() throw instead.
  EXPECT_EQ(made.at("subdomain").as_string(), "");
  EXPECT_EQ(made.at("local_addr").as_string(), s.echo.Addr());
  const boost::json::object cfg = boost::json::parse(ReadFile(s.ConfigPath())).as_object();
  EXPECT_EQ(boost::json::serialize(cfg.at("tunnel_ids")), "[" + boost::json::serialize(made.at("id")) + "]");
}

TEST(SetupE2E, BadInputGetsOneClearLineAndSavesNothing) {
  Stack s;
  ASSERT_TRUE(s.svc.ok()) << s.svc.Log();
  // A service that answers everything with a proxy's error page.
  testsupport::LocalService gateway([](const testsupport::SeenRequest&) {
    return testsupport::Answer(502, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>\r\n",
                               "Content-Type: text/html\r\n");
  });
  struct Case {
    std::string name;
    std::string api;
    std::string input;
    std::string want_err;
  };
  // Each input stops at the answer that makes the wizard fail. "3000" is refused because it has no
  // colon and so no port. The name "echo" gets a 409 because the account already owns a tunnel
  // called that. The input cut off after "2," has no final line feed, and the unfinished answer is
  // reported as EOF instead of being used as a choice.
  const Case cases[] = {
      {"wrong password", s.svc.api(), Answers({kEmail, "not the password"}),
       "setup: login failed (use your Vorlo account email and password, not a client token): 401 invalid "
       "email or password\n"},
      {"a client token in place of the password", s.svc.api(), Answers({kEmail, "vct_ABCDEF"}),
       "setup: login failed (use your Vorlo account email and password, not a client token): 401 invalid "
       "email or password\n"},
      {"an account without tunnels", s.svc.api(), Answers({"empty@example.com", "pw", "1"}),
       "setup: no tunnels found; run setup again and choose Create new tunnel, or create one in your Vorlo "
       "dashboard\n"},
      {"an invalid local address", s.svc.api(), Answers({kEmail, kPassword, "2", "tcp", "x", "3000"}),
       "setup: invalid local address \"3000\": address 3000: missing port in address\n"},
      {"a tunnel the service refuses", s.svc.api(), Answers({kEmail, kPassword, "2", "tcp", "echo", "127.0.0.1:1"}),
       "setup: 409 a tunnel named \"echo\" already exists\n"},
      {"input that ends in the middle of a question", s.svc.api(), std::string(kEmail) + "\n" + kPassword + "\n1\n2,",
       "setup: EOF\n"},
      {"a 502 page", gateway.Base(), Answers({kEmail, kPassword}),
       "setup: login failed (use your Vorlo account email and password, not a client token): 502 <html>\r\n"
       "<head><title>502 Bad Gateway</title></head>\r\n</html>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is put together here because Env() points at the dev service, while one case
    // needs the gateway.
    auto r = e2e::RunVorlo({"setup"}, {"HOME=" + s.home, "VORLO_API_URL=" + c.api}, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.want_err);
    // Looks for the .config directory and not just the file, so an empty directory left behind
    // counts as a failure too. The cases share one home, so each also starts without a
    // configuration only if those before it saved nothing.
    EXPECT_FALSE(std::filesystem::exists(s.home + "/.config")) << r.out;
  }
}
