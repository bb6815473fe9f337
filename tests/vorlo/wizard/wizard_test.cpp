// The setup wizard with scripted answers (the terminal prompter over a script, so the transcript
// is checked exactly) and a fake service.
#include "vorlo/wizard/wizard.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace vorlo;
using namespace vorlo::wizard;

namespace {

const Context kBg = Context::Background();

// Each call adds its name to calls, and keeps the arguments it records, before it looks at the
// matching error. A refused call therefore still shows up in calls with what was asked for.
class FakeAPI : public API {
 public:
  std::vector<api::Tunnel> tunnels;
  // An Error left at its default tests false and the call succeeds; a test sets one to make that
  // single call fail while the others go on working.
  Error login_err, list_err, create_err, token_err;
  // What the wizard asked for.
  std::vector<std::string> calls;
  std::string email, password, label;
  api::CreateTunnelRequest created;

  Result<api::Token> CreateToken(const Context&, const std::string& l) override {
    calls.push_back("CreateToken");
    label = l;
    if (token_err) return token_err;
    // The third field is the secret that has to end up as ClientToken in the saved configuration.
    return api::Token{"tok-id", l, "secret-client-token"};
  }
  Result<api::Tunnel> CreateTunnel(const Context&, const api::CreateTunnelRequest& req) override {
    calls.push_back("CreateTunnel");
    created = req;
    if (create_err) return create_err;
    // Only the ID and the name are filled in. The ID differs from all names used in the scripts,
    // so a configuration holding a name by mistake would not match.
    api::Tunnel t;
    t.ID = "new-tunnel-id";
    t.Name = req.Name;
    return t;
  }
  Result<std::vector<api::Tunnel>> ListTunnels(const Context&) override {
    calls.push_back("ListTunnels");
    if (list_err) return list_err;
    return tunnels;
  }
  Result<void> Login(const Context&, const std::string& e, const std::string& p) override {
    calls.push_back("Login");
    email = e;
    password = p;
    if (login_err) return login_err;
    return {};
  }
};

api::Tunnel Named(std::string id, std::string name) {
  api::Tunnel t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// One wizard run over scripted input, with everything it did recorded.
struct Session {
  // Shared with the wizard, which is gone when Go returns; the test's own pointer keeps the
  // recorded calls readable after that.
  std::shared_ptr<FakeAPI> service = std::make_shared<FakeAPI>();
  std::istringstream in;
  std::ostringstream out;
  std::vector<config::Config> saved;
  std::vector<config::Config> connected;
  Error save_err, connect_err;
  bool with_connect = true;
  // The offset is 8 hours east, so 17:07:02 becomes 09:07:02 in UTC. A label or CreatedAt left in
  // local time would show hour 17 and fail the comparison. The fraction has nine digits because
  // CreatedAt keeps it and the label drops it.
  Time now = Time::Date(2026, 3, 5, 17, 7, 2, 123456789, 8 * 3600);  // 09:07:02.123456789Z
  // Has capitals, an underscore and a dot, so the token label is right only after sanitizing:
  // my-laptop-local.
  Result<std::string> host = std::string("My_Laptop.local");

  // Runs Setup to its end over the input, one line per answer. The callbacks capture this, which
  // holds because the wizard is local and dies before the Session. Nothing recorded is reset, so a
  // test takes a new Session for each run.
  Result<void> Go(const std::string& input) {
    in.str(input);
    auto p = std::make_shared<TerminalPrompter>();
    p->In = &in;
    p->Out = &out;
    Wizard w;
    w.APIURL = "https://api.example.test";
    w.api = service;
    w.prompter = p;
    // The error is looked at before the push, so saved holds only configurations whose save
    // succeeded.
    w.Save = [this](const config::Config& c) -> Result<void> {
      if (save_err) return save_err;
      saved.push_back(c);
      return {};
    };
    // Without this ConnectNow stays an empty function, the state of a wizard that has no means to
    // connect.
    if (with_connect) {
      // Records first and fails afterwards, the reverse of Save, so a test can tell a failed
      // connection from one that was not tried.
      w.ConnectNow = [this](const Context&, const config::Config& c) -> Result<void> {
        connected.push_back(c);
        if (connect_err) return connect_err;
        return {};
      };
    }
    w.Now = [this] { return now; };
    w.Hostname = [this] { return host; };
    return w.Setup(kBg);
  }
};

// The prompts run together because the answers come from a string stream and are not echoed: the
// line feed a person would type is missing from the output.
constexpr char kSignIn[] = "Email: Password: Tunnel setup\n  1) Use existing tunnel\n  2) Create new tunnel\nChoose: ";

}  // namespace

// The script answers email, password, menu entry 1, the tunnels and the connect question. "2,1"
// picks index 1 and then index 0, so id-ssh is saved before id-web although the service listed
// them the other way round. The tunnel without a name appears in the menu under its ID.
TEST(Wizard, ExistingTunnelsInTheOrderChosen) {
  Session r;
  r.service->tunnels = {Named("id-web", "web"), Named("id-ssh", "ssh"), Named("id-noname", "")};
  auto done = r.Go("  me@example.com \n  pass word \n1\n2,1\nn\n");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(r.out.str(), std::string(kSignIn) +
                             "Select tunnels\n  1) web\n  2) ssh\n  3) id-noname\n"
                             "Choose one or more, comma-separated: "
                             "Configuration saved for 2 tunnel(s).\n"
                             "Connect now? [Y/n]: "
                             "Setup complete. Run vorlo connect (or reopen this executable) to start your tunnels.\n");
  EXPECT_EQ(r.service->email, "me@example.com");
  EXPECT_EQ(r.service->password, "  pass word ");  // exactly as typed
  // The token comes last, once the tunnels are chosen, so a run that ends at the tunnel menu has
  // not created one.
  EXPECT_EQ(r.service->calls, (std::vector<std::string>{"Login", "ListTunnels", "CreateToken"}));
  EXPECT_EQ(r.service->label, "raspberry-pi-my-laptop-local-2026-03-05T09:07:02Z");
  ASSERT_EQ(r.saved.size(), 1u);
  const config::Config& c = r.saved[0];
  EXPECT_EQ(c.APIURL, "https://api.example.test");
  EXPECT_EQ(c.ClientToken, "secret-client-token");
  EXPECT_EQ(c.TunnelIDs, (std::vector<std::string>{"id-ssh", "id-web"}));
  EXPECT_EQ(c.CreatedAt.FormatRFC3339(), "2026-03-05T09:07:02.123456789Z");
  EXPECT_TRUE(r.connected.empty());
}

TEST(Wizard, CreatesTunnels) {
  struct Case {
    std::string name, input;
    api::CreateTunnelRequest want;
    std::string want_questions;  // the transcript after the sign-in menu, up to the save line
  };
  const Case cases[] = {
      {"empty type is http; the subdomain defaults to the name", "2\n\nweb\n\n\n",
       {"http", "web", "web", "127.0.0.1:3000"},
       "Tunnel type [http]: Tunnel name: Local address [127.0.0.1:3000]: Subdomain [web]: "},
      {"no name: the subdomain has no default and stays empty", "2\nhttp\n\n 10.0.0.5:8080 \n\n",
       {"http", "", "", "10.0.0.5:8080"},
       "Tunnel type [http]: Tunnel name: Local address [127.0.0.1:3000]: Subdomain: "},
      {"tcp asks no subdomain", "2\ntcp\nssh\n127.0.0.1:22\n", {"tcp", "ssh", "", "127.0.0.1:22"},
       "Tunnel type [http]: Tunnel name: Local address [127.0.0.1:3000]: "},
      {"HTTP in capitals is not http", "2\nHTTP\nweb\n[::1]:8080\n", {"HTTP", "web", "", "[::1]:8080"},
       "Tunnel type [http]: Tunnel name: Local address [127.0.0.1:3000]: "},
      {"an empty host is accepted", "2\ntcp\n\n:8080\n", {"tcp", "", "", ":8080"},
       "Tunnel type [http]: Tunnel name: Local address [127.0.0.1:3000]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session r;
    // The final y is meant for the connect question. If the wizard asked one question too many,
    // such as a subdomain for tcp, that question would swallow the y and the transcript would no
    // longer match.
    auto done = r.Go("me@example.com\npw\n" + c.input + "y\n");
    ASSERT_TRUE(done) << done.error().Message();
    const api::CreateTunnelRequest& got = r.service->created;
    EXPECT_EQ(got.Type, c.want.Type);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Subdomain, c.want.Subdomain);
    EXPECT_EQ(got.LocalAddr, c.want.LocalAddr);
    // The transcript stops at the connect question: after a successful connection the "Setup
    // complete" hint is not printed.
    EXPECT_EQ(r.out.str(), std::string(kSignIn) + c.want_questions +
                               "Configuration saved for 1 tunnel(s).\nConnect now? [Y/n]: ");
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(r.saved[0].TunnelIDs, (std::vector<std::string>{"new-tunnel-id"}));
    // "y" connects with the saved configuration.
    ASSERT_EQ(r.connected.size(), 1u);
    EXPECT_EQ(r.connected[0].ClientToken, "secret-client-token");
  }
}

// The configuration is saved before the connection is tried, so a connection that fails still
// leaves one saved configuration behind.
TEST(Wizard, ConnectNowOutcome) {
  // Its error is the wizard's.
  Session failing;
  failing.service->tunnels = {Named("a", "a")};
  failing.connect_err = Error::New("connect: handshake 401: invalid client token");
  // The empty last line takes the default of the connect question, which is yes.
  auto r1 = failing.Go("e\np\n1\n1\n\n");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "connect: handshake 401: invalid client token");
  EXPECT_EQ(failing.saved.size(), 1u);

  // Yes without a connect function ends like no.
  Session alone;
  alone.with_connect = false;
  alone.service->tunnels = {Named("a", "a")};
  ASSERT_TRUE(alone.Go("e\np\n1\n1\nyes\n"));
  EXPECT_TRUE(alone.out.str().ends_with(
      "Connect now? [Y/n]: Setup complete. Run vorlo connect (or reopen this executable) to start your tunnels.\n"));
}

// Each case breaks one step and expects the exact error text, with nothing saved and nothing
// connected. The steps run from the login through the tunnel and the host name to the token, and
// saving comes after all of them.
TEST(Wizard, FailuresSaveNothing) {
  const Error service_down = Error::New("GET /api/tunnels: connection refused");
  const Error rejected = Error::New("401 invalid email or password");
  struct Case {
    std::string name, input;
    // Prepares the Session before the run. Some of these capture the two errors above by
    // reference, which works because both live until the test ends.
    std::function<void(Session&)> arrange;
    std::string want;
  };
  // In the menu case the answer 7 is none of the two entries, so the menu is asked again and then
  // meets the end of input. In the address case 3000 has no colon, so it is refused before any
  // tunnel is requested from the service.
  const Case cases[] = {
      {"wrong password", "me@example.com\nwrong\n", [&](Session& r) { r.service->login_err = rejected; },
       "login failed (use your Vorlo account email and password, not a client token): 401 invalid email or "
       "password"},
      {"no tunnels on the account", "e\np\n1\n", [](Session&) {},
       "no tunnels found; run setup again and choose Create new tunnel, or create one in your Vorlo dashboard"},
      {"tunnel list fails", "e\np\n1\n", [&](Session& r) { r.service->list_err = service_down; },
       "GET /api/tunnels: connection refused"},
      {"local address without a port", "e\np\n2\nhttp\nweb\n3000\n", [](Session&) {},
       "invalid local address \"3000\": address 3000: missing port in address"},
      {"input ends at the password", "me@example.com\n", [](Session&) {}, "EOF"},
      {"input ends in the menu", "e\np\n7\n", [](Session&) {}, "EOF"},
      {"input ends at the local address", "e\np\n2\ntcp\nx\n", [](Session&) {}, "EOF"},
      {"the tunnel is refused", "e\np\n2\ntcp\nx\n127.0.0.1:1\n",
       [](Session& r) { r.service->create_err = Error::New("409 a tunnel named \"x\" already exists"); },
       "409 a tunnel named \"x\" already exists"},
      {"no host name", "e\np\n2\ntcp\nx\n127.0.0.1:1\n",
       [](Session& r) { r.host = Error::New("hostname: no such thing"); }, "hostname: no such thing"},
      {"the token is refused", "e\np\n2\ntcp\nx\n127.0.0.1:1\n",
       [](Session& r) { r.service->token_err = Error::New("500 boom"); }, "500 boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session r;
    c.arrange(r);
    auto done = r.Go(c.input);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.want);
    EXPECT_TRUE(r.saved.empty());
    EXPECT_TRUE(r.connected.empty());
  }

  // The service's error stays the inspectable cause of the login failure.
  Session r;
  // Here the error is checked by identity; the table above compares only its text, which would
  // match even if the cause had been flattened into a string.
  r.service->login_err = rejected;
  auto done = r.Go("e\np\n");
  EXPECT_TRUE(Is(done.error(), rejected));
  // A failed login ends the run: no tunnels are listed and no token is created.
  EXPECT_EQ(r.service->calls, std::vector<std::string>{"Login"});

  // A failed save is returned as it is, and nothing is offered afterwards.
  Session s;
  s.save_err = Error::New("open /x/config.json: permission denied");
  s.service->tunnels = {Named("a", "a")};
  // The y stands ready for the connect question, so an empty connected list proves that the
  // question was not acted on, not that the script ran out.
  auto unsaved = s.Go("e\np\n1\n1\ny\n");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().Message(), "open /x/config.json: permission denied");
  EXPECT_TRUE(s.connected.empty());
  EXPECT_EQ(s.out.str().find("Configuration saved"), std::string::npos);
}

// Both pieces are missing in the first call, so its message also fixes the order of the checks:
// the save function comes before the API.
TEST(Wizard, RequiredPieces) {
  Wizard w;
  EXPECT_EQ(w.Setup(kBg).error().Message(), "save function is required");
  w.Save = [](const config::Config&) -> Result<void> { return {}; };
  EXPECT_EQ(w.Setup(kBg).error().Message(), "api is required");

  // NewAPI replaces the API and gets the wizard's base URL.
  std::string asked;
  auto fake = std::make_shared<FakeAPI>();
  // A failing login ends the run at the first service call, so the script needs only an email and
  // a password.
  fake->login_err = Error::New("stop here");
  std::istringstream in("e\np\n");
  std::ostringstream out;
  auto p = std::make_shared<TerminalPrompter>();
  p->In = &in;
  p->Out = &out;
  w.APIURL = "https://api.example.test";
  w.api = std::make_shared<FakeAPI>();  // replaced
  w.NewAPI = [&](const std::string& url) -> std::shared_ptr<API> {
    asked = url;
    return fake;
  };
  w.prompter = p;
  EXPECT_FALSE(w.Setup(kBg));
  EXPECT_EQ(asked, "https://api.example.test");
  // The login reached the API made by NewAPI and not the one assigned to the wizard before.
  EXPECT_EQ(fake->calls, std::vector<std::string>{"Login"});
}

// A prompter that answers the tunnel menu with an index the list does not have.
TEST(Wizard, SelectionOutOfRange) {
  // Only the multiple choice is overridden. TerminalPrompter itself asks again when a number is
  // out of range, so such an index can come only from another prompter.
  struct Wild : TerminalPrompter {
    Result<std::vector<int>> ChooseMany(const std::string&, const std::vector<std::string>&) override {
      // Index 0 fits the two tunnels and 5 does not. The good one is not returned on its own: the
      // whole selection fails.
      return std::vector<int>{0, 5};
    }
  } p;
  std::ostringstream out;
  p.Out = &out;
  FakeAPI service;
  service.tunnels = {Named("a", "a"), Named("b", "b")};
  auto ids = selectExistingTunnels(kBg, service, p);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "tunnel selection 5 out of range");
}

// An empty error means that the address is accepted. The port may be empty or a word, as in
// "localhost:" and "host:http", but its colon must be there. An IPv6 address needs brackets, since
// "::1:80" does not tell where the host ends.
TEST(Wizard, LocalAddressRules) {
  const struct {
    std::string addr, error;
  } cases[] = {
      {"127.0.0.1:3000", ""},
      {"[::1]:8080", ""},
      {":8080", ""},
      {"localhost:", ""},
      {"host:http", ""},
      {"3000", "address 3000: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]:[80", "address [a]:[80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Null outputs are allowed when only the verdict matters.
    auto r = splitHostPort(c.addr, nullptr, nullptr);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
  }
  std::string host, port;
  // The brackets belong to the notation and are not part of the host returned.
  ASSERT_TRUE(splitHostPort("[::1]:8080", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "8080");
}

// Each run of other characters becomes one dash, and dashes at either end go away: "build box  01"
// has two spaces and gives build-box-01. Letters outside ASCII survive only if their lower case is
// an ASCII letter, so the first letter of the "n-code-host" row turns into a leading dash and is
// dropped.
TEST(Wizard, TokenLabel) {
  // The row with the byte 0xff is written as two literals because b is a hexadecimal digit and
  // would otherwise be read as part of the escape.
  const struct {
    std::string host, want;
  } cases[] = {
      {"My_Laptop.local", "my-laptop-local"},
      {"___", ""},
      {"--Pi--", "pi"},
      {"build box  01", "build-box-01"},
      {"\u212Aelvin-Box", "kelvin-box"},  // KELVIN SIGN lower-cases to k
      {"\u0130stanbul", "istanbul"},
      {"\u00DCn\u00EFcode.host", "n-code-host"},
      {"bad\xff" "byte", "bad-byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(sanitizeLabelHost(c.host), c.want);
  }
  // Five hours west of UTC, so 09:07:02 becomes 14:07:02. The fraction is just below a full
  // second, which shows that it is cut off and not rounded up to :03.
  const Time t = Time::Date(2026, 3, 5, 9, 7, 2, 999999999, -5 * 3600);
  EXPECT_EQ(RaspberryPiTokenLabel("build-box-01", t), "raspberry-pi-build-box-01-2026-03-05T14:07:02Z");
  // A host name that sanitizes to nothing becomes "unknown", so the label has no gap between two
  // dashes.
  EXPECT_EQ(RaspberryPiTokenLabel("__", t), "raspberry-pi-unknown-2026-03-05T14:07:02Z");
}
