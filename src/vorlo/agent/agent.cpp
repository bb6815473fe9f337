// The agent command line: options, dispatch and the error answer.
#include "vorlo/agent/agent.h"

#include "base/platform/platform.h"
#include "vorlo/agent/commands.h"
#include "vorlo/agent/device.h"
#include "vorlo/agent/files.h"
#include "vorlo/agent/serve.h"
#include "vorlo/cli/app.h"
#include "vorlo/cli/flags.h"
#include "vorlo/runner/handshake.h"
#include "vorlo/runner/run.h"

namespace vorlo::agent {

// Also the error text when no command is given. execute dispatches serve too, which up starts and
// which is not listed here.
const char kAgentUsage[] =
    "usage: vorlo agent login [--wait] [--new] | redeem --code-stdin | up/status/stop/logs --id "
    "<tunnel-id> [--json]";

namespace {

// One set for all commands, parsed before the command is looked at: an option the command does not
// use, such as --wait with status, is accepted without effect.
struct Options {
  std::string id;
  bool codeStdin = false;
  bool wait = false;
  bool fresh = false;      // --new
  bool json = true;        // accepted, no effect: every answer is JSON
  bool background = true;  // accepted, no effect: up always starts a background process
};

// The options after the command name. The parser prints nothing: every failure is one error.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  cli::FlagSet flags(nullptr, nullptr);
  flags.String("id", &o.id);
  flags.Bool("code-stdin", &o.codeStdin);
  flags.Bool("wait", &o.wait);
  flags.Bool("new", &o.fresh);
  flags.Bool("json", &o.json);
  flags.Bool("background", &o.background);
  if (!flags.Parse(args)) return Error::New("invalid agent arguments");
  if (!flags.Args().empty()) return Error::New("unexpected positional arguments");
  return o;
}

}  // namespace

// Fills just the members left empty, so a caller can replace the clock alone and keep the rest
// real. program stays empty here; up then looks up the path of the running executable.
Env realEnv(Env e) {
  if (e.apiURL.empty()) e.apiURL = cli::defaultAPIURL();
  if (!e.handshake) {
    e.handshake = [](const std::string& url, const std::string& token,
                     const std::vector<std::string>& ids) {
      return runner::Handshake(url, token, ids);
    };
  }
  if (!e.runTunnel) e.runTunnel = runner::RunObserved;
  if (!e.hostName) e.hostName = platform::HostName;
  if (!e.now) e.now = Time::Now;
  if (!e.sleep) e.sleep = [](const Context& ctx, milliseconds d) { return ctx.WaitFor(d); };
  return e;
}

// login and redeem are dispatched before the profile is read, so they work without --id. The
// commands after them get a profile that was checked against the id.
Result<void> execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
                     std::ostream* out, const Env& given) {
  if (args.empty()) return Error::New(kAgentUsage);
  const std::string& command = args[0];
  auto opts = parseOptions(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!opts) return opts.error();

  // The directory is made and protected before any command, unknown ones included.
  auto dir = rootDir();
  if (!dir) return dir.error();

  const Env env = realEnv(given);
  std::ostream& o = *out;
  if (command == "login") {
    return deviceLogin(ctx, *dir, o, env.apiURL, opts->wait, opts->fresh, env);
  }
  if (command == "redeem") {
    if (!opts->codeStdin) return Error::New("redeem requires --code-stdin");
    return redeem(ctx, *dir, *in, o, env.apiURL, env);
  }

  // The id goes into the profile path, so its form is checked first. An unknown command comes
  // through here as well: without a valid id it gets this error, not the one at the end.
  if (!validID(opts->id)) return Error::New("a canonical tunnel UUID is required via --id");
  Profile profile;
  if (!readJSON(profilePath(*dir, opts->id), profile)) {
    return Error::New("profile not found; redeem the authorization code first");
  }
  // From here on the tunnel id is taken from the profile (up builds the log path and the arguments
  // of serve from it), so a file that names another tunnel must stop here.
  if (profile.tunnel_id != opts->id || profile.token.empty()) return Error::New("invalid profile");

  if (command == "up") return up(ctx, *dir, o, profile, env);
  if (command == "status") return statusCommand(*dir, o, profile, env);
  if (command == "stop") return stop(*dir, o, profile, env);
  if (command == "logs") return logs(*dir, o, profile);
  if (command == "serve") return serve(ctx, *dir, profile, env);
  return Error::New("unknown agent command");
}

int Execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
            std::ostream* out, std::ostream* err, const Env& env) {
  // A stream over a null buffer starts in a failed state: writes are dropped and reads end at
  // once. So execute can dereference in and out unchecked.
  std::ostream discard(nullptr);
  if (out == nullptr) out = &discard;
  if (err == nullptr) err = &discard;
  std::istream none(nullptr);
  if (in == nullptr) in = &none;
  auto r = execute(ctx, args, in, out, env);
  if (r) return 0;
  Object answer{{"error", boost::json::value(r.error().Message())}};
  (void)printJSON(*err, answer);
  return 1;
}

// The empty Env selects the real members; execute fills them in through realEnv.
int Execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
            std::ostream* out, std::ostream* err) {
  return Execute(ctx, args, in, out, err, Env{});
}

}  // namespace vorlo::agent
