/*
 * Leads a user from sign-in to a stored configuration. Setup drives the flow, with each step using
 * the result of the one before: login, tunnel choice or creation, client token, save, optional
 * connect. It talks to the service through API and to the user through Prompter, so both can be
 * replaced, as can the clock and the host name. An error at any step is returned at once, and what
 * earlier steps created at the service is not undone.
 */
#include "vorlo/wizard/wizard.h"

#include "base/format.h"
#include "base/platform/platform.h"
#include "base/strings.h"

namespace vorlo::wizard {

namespace {

// Adapts the api::Client it owns to the wizard's API interface; each call is forwarded with its
// arguments and result unchanged.
class ClientAPI : public API {
 public:
  explicit ClientAPI(const std::string& baseURL) : client_(api::New(baseURL)) {}
  Result<api::Token> CreateToken(const Context& ctx, const std::string& label) override {
    return client_->CreateToken(ctx, label);
  }
  Result<api::Tunnel> CreateTunnel(const Context& ctx, const api::CreateTunnelRequest& req) override {
    return client_->CreateTunnel(ctx, req);
  }
  Result<std::vector<api::Tunnel>> ListTunnels(const Context& ctx) override { return client_->ListTunnels(ctx); }
  Result<void> Login(const Context& ctx, const std::string& email, const std::string& password) override {
    return client_->Login(ctx, email, password);
  }

 private:
  std::unique_ptr<api::Client> client_;
};

// The lower case of one code point, as far as it matters for a label: ASCII letters, and the two
// characters outside ASCII whose lower case is an ASCII letter (KELVIN SIGN and CAPITAL I WITH DOT
// ABOVE). Every other character is not a-z or 0-9 in either case, so it stays as it is.
int32_t lowerForLabel(int32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x0130) return 'i';
  return r;
}

}  // namespace

std::shared_ptr<API> NewClientAPI(const std::string& baseURL) { return std::make_shared<ClientAPI>(baseURL); }

Result<void> splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) -> Result<void> {
    return Errorf("address %s: %s", addr, why);
  };
  // The last colon separates the port. Finding one also shows that addr is not empty, which makes
  // the addr[0] below valid.
  const size_t last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  // Offsets from which stray brackets are searched. They stay 0 for a plain host, where no bracket
  // is allowed, and skip the legitimate pair otherwise. For "[::1]:80" the closing bracket is at 4
  // and the last colon at 5, so the host is "::1", "[" is sought from 1 and "]" from 5.
  size_t no_open_before = 0, no_close_before = 0;
  std::string_view h;
  if (addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The closing bracket must be directly followed by the last colon. "[::1]:80:90" has a colon
    // there but not the last one, so it has too many colons; "[::1]x:80" has no port after the
    // bracket.
    if (end + 1 != last) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = addr.substr(1, end - 1);
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    h = addr.substr(0, last);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.substr(no_open_before).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.substr(no_close_before).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // Written only after all checks, so a failed split leaves the outputs untouched. Either pointer
  // may be null, which lets createTunnel use this purely as a check.
  if (host != nullptr) *host = std::string(h);
  if (port != nullptr) *port = std::string(addr.substr(last + 1));
  return {};
}

std::string sanitizeLabelHost(const std::string& hostname) {
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < hostname.size();) {
    auto [r, n] = DecodeRune(hostname, i);
    i += static_cast<size_t>(n);
    // Lower-casing comes before the range test, so capital letters are kept as letters instead of
    // becoming dashes.
    r = lowerForLabel(r);
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
      // A kept character ends the run, so the next other character adds a new dash. "--Pi__4"
      // builds "-pi-4", and the trim below leaves "pi-4".
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of('-');
  // Nothing but a dash, or nothing at all, was collected; the caller then puts "unknown" in its
  // place.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string RaspberryPiTokenLabel(const std::string& hostname, const Time& t) {
  std::string host = sanitizeLabelHost(hostname);
  if (host.empty()) host = "unknown";
  // Converted to UTC first because the label ends in a literal Z, whatever zone t was given in.
  const Time::Civil c = t.UTC().Fields();
  const std::string when = Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return "raspberry-pi-" + host + "-" + when;
}

Result<std::vector<std::string>> selectExistingTunnels(const Context& ctx, API& service, Prompter& prompter) {
  auto tunnels = service.ListTunnels(ctx);
  if (!tunnels) return tunnels.error();
  if (tunnels->empty()) {
    return Error::New(
        "no tunnels found; run setup again and choose Create new tunnel, or create one in your Vorlo "
        "dashboard");
  }
  std::vector<std::string> options;
  // An unnamed tunnel is listed by its ID. Each tunnel adds exactly one option, which keeps the
  // chosen indices valid for the tunnels list.
  for (const api::Tunnel& t : *tunnels) options.push_back(t.Name.empty() ? t.ID : t.Name);
  auto chosen = prompter.ChooseMany("Select tunnels", options);
  if (!chosen) return chosen.error();
  std::vector<std::string> ids;
  for (int i : *chosen) {
    // TerminalPrompter returns only indices within the list, but another Prompter may not, so each
    // is checked before it is used.
    if (i < 0 || static_cast<size_t>(i) >= tunnels->size()) return Errorf("tunnel selection %d out of range", i);
    ids.push_back((*tunnels)[static_cast<size_t>(i)].ID);
  }
  return ids;
}

Result<std::vector<std::string>> createTunnel(const Context& ctx, API& service, Prompter& prompter) {
  api::CreateTunnelRequest req;
  auto type = prompter.Line("Tunnel type", "http");
  if (!type) return type.error();
  req.Type = std::string(TrimSpace(*type));
  // A Prompter that does not apply the default itself may return a blank answer; the type still
  // ends up as "http".
  if (req.Type.empty()) req.Type = "http";

  auto name = prompter.Line("Tunnel name", "");
  if (!name) return name.error();
  req.Name = std::string(TrimSpace(*name));

  auto local = prompter.Line("Local address", "127.0.0.1:3000");
  if (!local) return local.error();
  req.LocalAddr = std::string(TrimSpace(*local));
  // Checked before the service is called, so a malformed address creates no tunnel. Only the shape
  // is tested: ":3000" passes, "localhost" fails for want of a port.
  if (auto split = splitHostPort(req.LocalAddr, nullptr, nullptr); !split) {
    return Wrapf("invalid local address %q: %w", req.LocalAddr, split.error());
  }

  // Only "http", compared exactly, leads to the subdomain question, with the tunnel name as its
  // default. Other types are sent on as typed, and the service's answer decides.
  if (req.Type == "http") {
    auto sub = prompter.Line("Subdomain", req.Name);
    if (!sub) return sub.error();
    req.Subdomain = std::string(TrimSpace(*sub));
  }

  auto created = service.CreateTunnel(ctx, req);
  if (!created) return created.error();
  return std::vector<std::string>{created->ID};
}

Time Wizard::now() const { return Now ? Now() : Time::Now(); }

Result<std::string> Wizard::hostname() const { return Hostname ? Hostname() : platform::HostName(); }

Result<void> Wizard::Setup(const Context& ctx) const {
  std::shared_ptr<Prompter> p = prompter ? prompter : NewTerminalPrompter();
  // The save function and the API are checked before the first question, so a wizard set up
  // incompletely fails without asking for credentials.
  if (!Save) return Error::New("save function is required");
  std::shared_ptr<API> service = NewAPI ? NewAPI(APIURL) : api;
  if (!service) return Error::New("api is required");

  auto email = p->Line("Email", "");
  if (!email) return email.error();
  const std::string address(TrimSpace(*email));
  // Passed on exactly as read, unlike the e-mail, because spaces may be part of a password.
  auto password = p->Password("Password");
  if (!password) return password.error();
  if (auto login = service->Login(ctx, address, *password); !login) {
    return Wrapf("login failed (use your Vorlo account email and password, not a client token): %w",
                 login.error());
  }

  auto mode = p->Choose("Tunnel setup", {"Use existing tunnel", "Create new tunnel"});
  if (!mode) return mode.error();
  auto ids = *mode == 0 ? selectExistingTunnels(ctx, *service, *p) : createTunnel(ctx, *service, *p);
  if (!ids) return ids.error();

  // Read once, so the time in the token label and the CreatedAt of the configuration come from the
  // same instant.
  const Time created_at = now().UTC();
  auto host = hostname();
  if (!host) return host.error();
  auto token = service->CreateToken(ctx, RaspberryPiTokenLabel(*host, created_at));
  if (!token) return token.error();

  config::Config cfg;
  cfg.APIURL = APIURL;
  cfg.ClientToken = token->Plaintext;
  cfg.TunnelIDs = *ids;
  cfg.CreatedAt = created_at;
  // The connect question comes after this, so declining it, or an input error there, leaves the
  // saved configuration in place.
  if (auto saved = Save(cfg); !saved) return saved.error();
  p->Printf("Configuration saved for %d tunnel(s).\n", ids->size());

  auto connect = p->Confirm("Connect now?", true);
  if (!connect) return connect.error();
  // Without a ConnectNow function, even a yes falls through to the message on how to start the
  // tunnels later.
  if (*connect && ConnectNow) return ConnectNow(ctx, cfg);
  p->Println("Setup complete. Run vorlo connect (or reopen this executable) to start your tunnels.");
  return {};
}

}  // namespace vorlo::wizard
