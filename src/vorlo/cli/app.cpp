/*
 * Chooses and runs one command, and wires the commands to their real collaborators. mainExitCode
 * sets up the signal capture and console, then calls run with the record from realAppDeps. run
 * hands "agent" to its own parser, then tries the version flag, the direct mode and the
 * single-word commands in that order, and otherwise prints the usage. The exit pause is chosen
 * before the command starts and performed after its output is flushed.
 */
#include "vorlo/cli/app.h"

#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "base/platform/platform.h"
#include "base/strings.h"
#include "vorlo/agent/agent.h"
#include "vorlo/cli/flags.h"
#include "vorlo/cli/log.h"
#include "vorlo/cli/signals.h"
#include "vorlo/runner/handshake.h"
#include "vorlo/runner/run.h"
#include "vorlo/wizard/wizard.h"

#ifndef VORLO_DEFAULT_API_URL
// Compiled in only when the build does not define its own value.
#define VORLO_DEFAULT_API_URL "https://api.vorlo.net"
#endif

namespace vorlo::cli {

namespace {

// Accepts and drops all output, so a stream on top of it never enters a failed state.
class NullBuf : public std::streambuf {
 protected:
  // Returning EOF would signal failure; not_eof passes a character through and maps EOF itself to
  // some other value.
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& Discard() {
  // The buffer is declared first because the stream keeps a pointer to it; statics are destroyed
  // in reverse order, so it also outlives the stream.
  static NullBuf buf;
  static std::ostream sink(&buf);
  return sink;
}

}  // namespace

std::string defaultAPIURL() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("VORLO_API_URL"); env != nullptr && *env != '\0') return env;
  return VORLO_DEFAULT_API_URL;
}

void printUsage(std::ostream& out) {
  out << "usage:\n"
         "  vorlo agent redeem --code-stdin | up/status/stop/logs --id <tunnel-id> --json\n"
         "  vorlo --token <client-token> --tunnel <id[,id...]>\n"
         "  vorlo\n"
         "  vorlo setup\n"
         "  vorlo connect\n"
         "  vorlo status\n"
         "  vorlo logout\n"
         "  vorlo --version\n";
}

Result<std::vector<std::string>> splitTunnelIDs(std::string_view text) {
  std::vector<std::string> ids;
  // Order and duplicates are kept: " a,,b,a" gives a, b, a, while "," gives no ID and ends in the
  // error.
  for (std::string_view piece : Split(text, ",")) {
    piece = TrimSpace(piece);
    if (!piece.empty()) ids.emplace_back(piece);
  }
  if (ids.empty()) return Error::New("at least one tunnel id is required");
  return ids;
}

Result<configStore> newConfigStore(const appDeps& deps) {
  // Calling an empty std::function would throw, so a missing factory is turned into an ordinary
  // error.
  if (!deps.newStore) return Error::New("config store not configured");
  return deps.newStore();
}

// Errors pass through unchanged, which lets callers test for ErrConfigNotFound.
Result<config::Config> loadConfig(const appDeps& deps) {
  auto store = newConfigStore(deps);
  if (!store) return store.error();
  return store->load();
}

appDeps realAppDeps() {
  appDeps d;
  d.stdout_ = &std::cout;
  d.stderr_ = &std::cerr;
  d.newStore = []() -> Result<configStore> {
    auto s = config::DefaultStore();
    if (!s) return s.error();
    // Each lambda below captures its own copy, so the returned configStore does not depend on this
    // scope.
    const config::Store store = *s;
    return configStore{store.Path, [store] { return store.Load(); },
                       [store](const config::Config& c) { return store.Save(c); },
                       [store] { return store.Delete(); }};
  };
  d.handshake = [](const std::string& api_url, const std::string& token,
                   const std::optional<std::vector<std::string>>& ids) {
    return runner::Handshake(api_url, token, ids);
  };
  d.runRunner = [](const Context& ctx, const runner::HandshakeResponse& resp) { return runner::Run(ctx, resp); };
  // Copies both functions as they are now: they must be assigned above this line, and replacing
  // them in the record later does not change connectConfig.
  d.connectConfig = [h = d.handshake, r = d.runRunner](const Context& ctx,
                                                       const config::Config& cfg) -> Result<void> {
    return realConnectConfig(ctx, cfg, std::cout, h, r);
  };
  // Takes connectConfig by copy in the same way, so it has to be set first.
  d.setup = [connect = d.connectConfig](const Context& ctx, const configStore& store) -> Result<void> {
    wizard::Wizard w;
    w.APIURL = defaultAPIURL();
    w.NewAPI = [](const std::string& url) { return wizard::NewClientAPI(url); };
    auto prompter = wizard::NewTerminalPrompter();
    prompter->Interrupt = ctx;  // Ctrl+C during a question ends setup there
    w.prompter = prompter;
    w.Save = store.save;
    w.ConnectNow = connect;
    return w.Setup(ctx);
  };
  return d;
}

int run(const Context& ctx, const std::vector<std::string>& args, std::ostream* stdout_,
        std::ostream* stderr_, const appDeps& deps) {
  std::ostream& out = stdout_ != nullptr ? *stdout_ : Discard();
  std::ostream& err = stderr_ != nullptr ? *stderr_ : Discard();

  // Tested before flag parsing, so the agent's own flags never reach this FlagSet: "agent up --id
  // 7" passes on "up --id 7".
  if (!args.empty() && args[0] == "agent") {
    return agent::Execute(ctx, std::vector<std::string>(args.begin() + 1, args.end()), &std::cin,
                          &out, &err);
  }

  std::string token, tunnel;
  bool version = false;
  FlagSet flags(&err, printUsage);
  flags.String("token", &token);
  flags.String("tunnel", &tunnel);
  flags.Bool("version", &version);
  // A request for help is a success; any other parse error is bad usage.
  if (auto parsed = flags.Parse(args); !parsed) return Is(parsed.error(), ErrHelp) ? 0 : 2;

  if (version) {
    out << "Vorlo CLI " << kClientVersion << "\n";
    return 0;
  }
  const std::vector<std::string>& rest = flags.Args();
  // Either flag alone selects the direct mode, and runLegacy rejects the call when the other is
  // missing.
  if (!token.empty() || !tunnel.empty()) {
    return runLegacy(ctx, defaultAPIURL(), token, tunnel, rest, out, err, deps);
  }
  // A flag given with an empty value gets this far; it must end in the usage text, not start the
  // default command.
  if (flags.Given().empty()) {
    if (rest.empty()) return runDefault(ctx, out, err, deps);
    if (rest.size() == 1) {
      const std::string& cmd = rest[0];
      if (cmd == "setup") return runSetup(ctx, out, err, deps);
      if (cmd == "connect") return runConnect(ctx, out, err, deps);
      if (cmd == "status") return runStatus(out, err, deps);
      if (cmd == "logout") return runLogout(out, err, deps);
    }
  }
  printUsage(err);
  return 2;
}

void pauseForEnter(std::ostream& out, int in_fd) {
  out << "\nVorlo has stopped. Review the messages above.\n"
      << "Press Enter to close this window..." << std::flush;
  char buf[4096];
  for (;;) {
    const auto n = platform::ReadStd(in_fd, buf, sizeof buf);
    // End of input or a read error also ends the pause, so it cannot loop on a closed input.
    if (!n || *n == 0) return;
    // A chunk without a newline leads to another read, so a line longer than the buffer still
    // works.
    for (size_t i = 0; i < *n; i++) {
      if (buf[i] == '\n') return;
    }
  }
}

std::function<void()> prepareConsole() {
  // With input or output redirected nobody may be there to press Enter, so the action does
  // nothing; it is still callable.
  if (!platform::IsConsole(0) || !platform::IsConsole(1) || !platform::ShouldPauseAtExit()) {
    return [] {};
  }
  return [] { pauseForEnter(std::cout, 0); };
}

int mainExitCode(const std::vector<std::string>& args) {
  // Captured signals must be blocked before any other thread exists, so the capture starts first.
  Context root = Context::Background().WithCancel();
  SignalCapture capture(root);
  platform::InitConsoleStreams();
  const std::function<void()> exit_action = prepareConsole();
  std::cout << std::unitbuf;  // interleave with standard error as written
  SetLogOutput(&std::cout);
  const int code = run(root, args, &std::cout, &std::cerr, realAppDeps());
  // Flushed before the pause, so that the last messages stand above its prompt.
  std::cout.flush();
  std::cerr.flush();
  capture.Stop();
  exit_action();
  return code;
}

}  // namespace vorlo::cli
