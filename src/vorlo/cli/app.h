// Process entry and command dispatch of the interactive client.
//
// mainExitCode prepares the console, installs the log output, captures interrupts for the root
// context, runs exactly one command through `run`, and returns its exit code: 0 success, 1 a
// command failed, 2 bad usage. Commands reach their collaborators only through `appDeps`.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorlo/config/store.h"
#include "vorlo/runner/handshake_response.h"

namespace vorlo::cli {

inline constexpr char kClientVersion[] = VORLO_VERSION;

// The service's API base URL used by every command: $VORLO_API_URL when set, else the built-in one.
std::string defaultAPIURL();

// The configuration store as commands see it.
struct configStore {
  std::string path;
  std::function<Result<config::Config>()> load;
  std::function<Result<void>(const config::Config&)> save;
  std::function<Result<void>()> delete_;  // "delete"
};

// Everything an interactive command needs from outside. Null streams discard their output.
struct appDeps {
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
  std::function<Result<configStore>()> newStore;
  std::function<Result<void>(const Context&, const configStore&)> setup;
  std::function<Result<void>(const Context&, const config::Config&)> connectConfig;
  std::function<Result<runner::HandshakeResponse>(const std::string& api_url, const std::string& token,
                                                  const std::optional<std::vector<std::string>>& tunnel_ids)>
      handshake;
  std::function<Result<void>(const Context&, const runner::HandshakeResponse&)> runRunner;
};

// The record with the real collaborators of this build.
appDeps realAppDeps();

// The whole program: returns the process exit code. args exclude the program name.
int mainExitCode(const std::vector<std::string>& args);
// Parses the arguments and runs one command; returns its exit code.
int run(const Context& ctx, const std::vector<std::string>& args, std::ostream* stdout_,
        std::ostream* stderr_, const appDeps& deps);

// What to do at exit: hold the console open ("Press Enter") when this process is the only one
// attached to it, else nothing.
std::function<void()> prepareConsole();
// The pause itself: the two lines on out, then one line (or the end) read from in_fd.
void pauseForEnter(std::ostream& out, int in_fd);

void printUsage(std::ostream& out);
// Comma-separated tunnel IDs, trimmed, empty pieces dropped; at least one is required.
Result<std::vector<std::string>> splitTunnelIDs(std::string_view text);
Result<configStore> newConfigStore(const appDeps& deps);
Result<config::Config> loadConfig(const appDeps& deps);

// Interactive commands.
int runDefault(const Context& ctx, std::ostream& out, std::ostream& err, const appDeps& deps);
int runSetup(const Context& ctx, std::ostream& out, std::ostream& err, const appDeps& deps);
int runConnect(const Context& ctx, std::ostream& out, std::ostream& err, const appDeps& deps);
int connectLoadedConfig(const Context& ctx, std::ostream& out, std::ostream& err, const appDeps& deps,
                        config::Config cfg);
int runLegacy(const Context& ctx, const std::string& api_url, const std::string& token,
              const std::string& tunnels, const std::vector<std::string>& rest, std::ostream& out,
              std::ostream& err, const appDeps& deps);
int runStatus(std::ostream& out, std::ostream& err, const appDeps& deps);
int runLogout(std::ostream& out, std::ostream& err, const appDeps& deps);

// The real connect of a loaded configuration: announces itself on out, performs the handshake,
// lists the endpoints and runs the tunnel until ctx ends (which counts as success).
Result<void> realConnectConfig(const Context& ctx, config::Config cfg, std::ostream& out,
                               const decltype(appDeps::handshake)& handshake,
                               const decltype(appDeps::runRunner)& run_tunnel);

// Host lookup used by the endpoint listing: all addresses (IPv4 and IPv6) of a name as texts.
using LookupFn = std::function<Result<std::vector<std::string>>(const Context&, const std::string&)>;
Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host);
// The bilingual listing of where each tunnel can be reached. All lookups share a 2-second budget;
// each host is looked up once. lookup may be empty (no addresses are shown).
void printTunnelEndpoints(const Context& ctx, std::ostream& out, const runner::HandshakeResponse& resp,
                          const LookupFn& lookup);
// Text from the service made safe for a terminal: control characters removed, invalid UTF-8 as
// U+FFFD.
std::string filterTerminalText(std::string_view s);

}  // namespace vorlo::cli
