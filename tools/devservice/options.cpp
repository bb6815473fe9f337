/*
 * Turns argv into an Options value or into one error text, stopping at the first mistake.
 * ParseOptions walks the arguments once, splits each into a name and a value, and passes
 * structured values on to ParseTunnelSpec or ParseFault, which set the error themselves.
 * Repeatable flags append to a list, while for the others the last one given wins. Checks here
 * concern the form of a single value; whether seeds fit each other and the saved state is decided
 * later in Store::Init.
 */
#include "options.h"

#include <cstdlib>
#include <string_view>

#include "util.h"

namespace devservice {

// The defaults quoted in this text are written by hand, so a change to an initial value in Options
// has to be repeated here.
const char* kUsage = R"(Usage: vorlo-devservice [flags]

A local stand-in for the hosted service: its HTTP API and a tunnel server.

Listeners (ADDR is host:port; port 0 picks a free one):
  --api-listen ADDR        HTTP API (default 127.0.0.1:0)
  --tunnel-listen ADDR     tunnel server, TLS (default 127.0.0.1:0)
  --vhost-listen ADDR      shared HTTP listener of http tunnels (default 127.0.0.1:0)
  --public-host HOST       host name in public URLs; http tunnels are SUB.HOST (default localhost)
  --auth-token TOKEN       login token of the tunnel server (default empty)

Seeds (repeatable):
  --user EMAIL:PASSWORD    an account; the first one owns seeded tunnels and tokens
  --token TOKEN            a client token valid for every seeded tunnel
  --tunnel SPEC            id=UUID,type=tcp|http,name=NAME,local=HOST:PORT
                           [,remote=PORT][,subdomain=SUB][,display=TEXT]
  --code CODE=TUNNEL_ID    a one-time bootstrap code for a tunnel

State and start-up:
  --state FILE             keep accounts, tunnels, tokens and codes in this JSON file
  --ready-file FILE        written once everything listens:
                           {"api":"http://H:P","tunnel":"H:P","vhost":"H:P"}

Agent authorization:
  --bootstrap-prefix P     prefix of one-time codes (default vorboot_)
  --auto-approve TUNNEL_ID approve every device login for this tunnel at once
  --device-ttl SECONDS     lifetime of a device login request (default 600)
  --device-poll-interval SECONDS
                           polls closer together than this get 429 (default 5; 0 = off)
  --code-ttl SECONDS       lifetime of codes made through the dev endpoint (default 900)
  --profile-ttl SECONDS    lifetime of agent tokens (default 30 days)

Other:
  --session-ttl SECONDS    sign-in session lifetime (default 86400)
  --tunnel-limit N         tunnels per account (default 10)
  --work-conn-pool N       work connections kept ready per client, up to the pool_count the
                           client announces (default 5, at most 100; 0 = ask per connection)
  --release-version V      version announced by /api/client/updates (default 1.4.0)
  --fault SPEC             inject a fault (repeatable), see below
  --help                   this text

Faults: KIND[,after=S][,times=N][,proxy=NAME][,text=TEXT] with KIND one of
  login-refuse login-silent proxy-refuse close-control close-session pong-error
  workconn-error handshake-delay
At run time: POST /dev/faults {"fault":"SPEC"}, GET /dev/faults, DELETE /dev/faults.

Dev-only endpoints: POST /dev/device/approve {"user_code","tunnel_id"},
POST /dev/device/deny {"user_code"}, POST /dev/codes {"tunnel_id"[,"ttl_seconds"]}.
)";

namespace {

// Accepts plain decimal digits only: a sign, a space or an empty string fails, and `*out` is then
// left as it was. Both bounds are inclusive.
bool ParseInt(const std::string& s, int lo, int hi, int* out) {
  // Ten digits fit a 64-bit long; where long has 32 bits strtol saturates at 2147483647, which is
  // still above every `hi` passed in this file.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Reads the comma-separated key=value parts first and checks them together afterwards, so the keys
// may come in any order and a repeated key takes its last value.
std::optional<TunnelSeed> ParseTunnelSpec(const std::string& spec, std::string* error) {
  TunnelSeed t;
  std::string last_key;
  size_t pos = 0;
  // `<=` lets an empty last part through: for "id=x," the second pass starts at pos 5, equal to
  // the size, and reports the empty part as bad. An empty spec fails the same way.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string part = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // One past the size ends the loop after the last part.
    pos = comma == std::string::npos ? spec.size() + 1 : comma + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) {
      // "display=a,b,c" arrives as three parts and is joined again to "a,b,c". `last_key` stays
      // "display" through the `continue`, which lets several commas follow. A part that holds '='
      // is read as a new key instead.
      if (last_key == "display") {  // a display text may hold commas
        t.display += "," + part;
        continue;
      }
      *error = "bad --tunnel part \"" + part + "\"";
      return std::nullopt;
    }
    // Splits at the first '=', so a value may hold more of them: "name=a=b" gives the name "a=b".
    std::string key = part.substr(0, eq), value = part.substr(eq + 1);
    last_key = key;
    if (key == "id") {
      t.id = value;
    } else if (key == "type") {
      t.type = value;
    } else if (key == "name") {
      t.name = value;
    } else if (key == "local") {
      t.local_addr = value;
    } else if (key == "remote") {
      // Starting the range at 1 keeps 0 free to mean that no port was given, which the http check
      // below and Store::Init both rely on.
      if (!ParseInt(value, 1, 65535, &t.remote_port)) {
        *error = "bad remote port \"" + value + "\"";
        return std::nullopt;
      }
    } else if (key == "subdomain") {
      t.subdomain = value;
    } else if (key == "display") {
      t.display = value;
    } else {
      *error = "unknown --tunnel key \"" + key + "\"";
      return std::nullopt;
    }
  }
  // The chain reports just the first rule that fails. Its order matters: later branches can take
  // the type as one of the two known ones.
  if (!IsCanonicalUUID(t.id)) {
    *error = "--tunnel needs id=UUID in canonical lower-case form";
  } else if (t.type != "tcp" && t.type != "http") {
    *error = "--tunnel type must be tcp or http";
  } else if (t.name.empty()) {
    *error = "--tunnel needs name=NAME";
  } else if (!kiv::SplitHostPortNumber(t.local_addr)) {
    *error = "--tunnel needs local=HOST:PORT";
  } else if (t.type == "tcp" && !t.subdomain.empty()) {
    *error = "--tunnel subdomain is for http tunnels only";
  } else if (t.type == "http" && t.remote_port != 0) {
    *error = "--tunnel remote is for tcp tunnels only";
  } else if (!t.subdomain.empty() && !ValidSubdomain(t.subdomain)) {
    *error = "--tunnel subdomain must be a lower-case DNS label";
  } else {
    return t;
  }
  // Reached from each failing branch above, with `*error` already set.
  return std::nullopt;
}

// On failure the options gathered so far are dropped and `*error` holds the reason.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-help") {
      // Parsing goes on after this, so a mistake in a later flag is reported in place of the usage
      // text.
      o.help = true;
      continue;
    }
    // With position 0, rfind tests only for the prefix. Single-dash forms other than the help ones
    // end here.
    if (arg.rfind("--", 0) != 0) {
      *error = "unexpected argument \"" + arg + "\"";
      return std::nullopt;
    }
    // Both "--name=value" and "--name value" are accepted. The first '=' ends the name, so
    // "--code=C=ID" yields the name "code" and the value "C=ID".
    std::string name = arg.substr(2), value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= argc) {
        *error = "flag --" + name + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, even if it starts with "--", and the
      // increment keeps the loop from reading it again as a flag.
      value = argv[++i];
    }
    auto seconds = [&](int* out) {
      // Zero is allowed and the upper end is one year, 31536000 seconds.
      if (!ParseInt(value, 0, 365 * 24 * 3600, out)) {
        *error = "--" + name + " needs a whole number of seconds";
        return false;
      }
      return true;
    };
    auto addr = [&](std::string* out) {
      // Only the form is checked; whether the address can be bound shows when the server listens.
      if (!kiv::SplitHostPortNumber(value)) {
        *error = "--" + name + " needs host:port";
        return false;
      }
      *out = value;
      return true;
    };
    if (name == "api-listen") {
      if (!addr(&o.api_listen)) return std::nullopt;
    } else if (name == "tunnel-listen") {
      if (!addr(&o.tunnel_listen)) return std::nullopt;
    } else if (name == "vhost-listen") {
      if (!addr(&o.vhost_listen)) return std::nullopt;
    } else if (name == "public-host") {
      // The host is placed into URLs and host:port pairs, where a colon, slash or space would
      // change the meaning.
      if (value.empty() || value.find_first_of(":/ ") != std::string::npos) {
        *error = "--public-host needs a host name";
        return std::nullopt;
      }
      o.public_host = value;
    } else if (name == "user") {
      size_t colon = value.find(':');
      // Splits at the first colon, so a password may contain colons but an email may not. The '@'
      // has to come before that colon; when it is missing, find gives npos, which is larger than
      // any position and fails the same test. "a@b:p:q" becomes the email "a@b" and the password
      // "p:q".
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size() ||
          value.find('@') > colon) {
        *error = "--user needs EMAIL:PASSWORD";
        return std::nullopt;
      }
      o.users.push_back({value.substr(0, colon), value.substr(colon + 1)});
    } else if (name == "token") {
      if (value.empty()) {
        *error = "--token needs a value";
        return std::nullopt;
      }
      o.tokens.push_back(value);
    } else if (name == "tunnel") {
      auto t = ParseTunnelSpec(value, error);
      if (!t) return std::nullopt;
      o.tunnels.push_back(*t);
    } else if (name == "code") {
      // Searching from the right is enough to find the ID, as a UUID holds no '='. The code's own
      // length and prefix are left to Store::Init, because a later --bootstrap-prefix may still
      // change what is valid.
      size_t e = value.rfind('=');
      if (e == std::string::npos || !IsCanonicalUUID(value.substr(e + 1))) {
        *error = "--code needs CODE=TUNNEL_ID";
        return std::nullopt;
      }
      o.codes.push_back({value.substr(0, e), value.substr(e + 1)});
    } else if (name == "state") {
      o.state_file = value;
    } else if (name == "ready-file") {
      o.ready_file = value;
    } else if (name == "fault") {
      auto f = ParseFault(value, error);
      if (!f) return std::nullopt;
      o.faults.push_back(*f);
    } else if (name == "auth-token") {
      o.auth_token = value;
    } else if (name == "bootstrap-prefix") {
      // Eight is fixed because Store::NewCode adds 52 characters and Store::Init insists on 60 in
      // total.
      bool ok = value.size() == 8 && value.back() == '_';
      for (char c : value) ok = ok && ((c >= 'a' && c <= 'z') || c == '_');
      if (!ok) {
        *error = "--bootstrap-prefix must be 8 of a-z and _, ending in _";
        return std::nullopt;
      }
      o.bootstrap_prefix = value;
    } else if (name == "auto-approve") {
      // Only the form of the ID is checked, not that such a tunnel exists.
      if (!IsCanonicalUUID(value)) {
        *error = "--auto-approve needs a canonical tunnel ID";
        return std::nullopt;
      }
      o.auto_approve = value;
    } else if (name == "device-ttl") {
      if (!seconds(&o.device_ttl_seconds)) return std::nullopt;
    } else if (name == "device-poll-interval") {
      if (!seconds(&o.device_poll_interval_seconds)) return std::nullopt;
    } else if (name == "code-ttl") {
      if (!seconds(&o.code_ttl_seconds)) return std::nullopt;
    } else if (name == "profile-ttl") {
      if (!seconds(&o.profile_ttl_seconds)) return std::nullopt;
    } else if (name == "session-ttl") {
      if (!seconds(&o.session_ttl_seconds)) return std::nullopt;
    } else if (name == "tunnel-limit") {
      // A limit of 0 makes Store::CreateTunnel refuse every request; seeded tunnels do not pass
      // through that check.
      if (!ParseInt(value, 0, 100000, &o.tunnel_limit)) {
        *error = "--tunnel-limit needs a number";
        return std::nullopt;
      }
    } else if (name == "work-conn-pool") {
      // The bound and the number in the message come from the same constant, so they change
      // together.
      if (!ParseInt(value, 0, kMaxWorkConnPool, &o.work_conn_pool)) {
        *error = "--work-conn-pool needs a number from 0 to " + std::to_string(kMaxWorkConnPool);
        return std::nullopt;
      }
    } else if (name == "release-version") {
      o.release_version = value;
    } else {
      *error = "unknown flag --" + name;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace devservice
