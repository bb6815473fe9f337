// The interactive commands: default, setup, connect, the direct mode, status and logout.
#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "vorlo/cli/app.h"
#include "vorlo/cli/log.h"

namespace vorlo::cli {

namespace {
constexpr char kNoConfig[] = "no config found; run \"vorlo setup\" first\n";
}

// Starts from the saved configuration, or from setup when there is none.
int runDefault(const Context& ctx, std::ostream& out, std::ostream& err, const appDeps& deps) {
  auto cfg = loadConfig(deps);
  if (!cfg) {
    // Only a missing configuration leads to setup; one that exists but cannot be loaded is
    // reported, so setup does not replace it.
    if (Is(cfg.error(), config::ErrConfigNotFound)) return runSetup(ctx, out, err, deps);
    err << Sprintf("load config: %v\n", cfg.error());
    return 1;
  }
  return connectLoadedConfig(ctx, out, err, deps, std::move(*cfg));
}

int runSetup(const Context& ctx, std::ostream&, std::ostream& err, const appDeps& deps) {
  auto store = newConfigStore(deps);
  if (!store) {
    err << Sprintf("setup: %v\n", store.error());
    return 1;
  }
  // An absent function becomes an error reported like any other, since calling an empty
  // std::function would throw.
  Result<void> done = deps.setup ? deps.setup(ctx, *store) : Result<void>(Error::New("setup not configured"));
  if (!done) {
    err << Sprintf("setup: %v\n", done.error());
    return 1;
  }
  return 0;
}

// Differs from runDefault in one case: without a configuration it names the setup command and
// fails instead of starting setup.
int runConnect(const Context& ctx, std::ostream& out, std::ostream& err, const appDeps& deps) {
  auto cfg = loadConfig(deps);
  if (!cfg) {
    if (Is(cfg.error(), config::ErrConfigNotFound)) {
      err << kNoConfig;
    } else {
      err << Sprintf("load config: %v\n", cfg.error());
    }
    return 1;
  }
  return connectLoadedConfig(ctx, out, err, deps, std::move(*cfg));
}

// The output stream is unused here because the real connectConfig is already bound to std::cout.
int connectLoadedConfig(const Context& ctx, std::ostream&, std::ostream& err, const appDeps& deps,
                        config::Config cfg) {
  // Overrides whatever URL the configuration holds, so a changed VORLO_API_URL takes effect
  // without a new setup. cfg is a copy, and nothing is saved.
  cfg.APIURL = defaultAPIURL();
  Result<void> done =
      deps.connectConfig ? deps.connectConfig(ctx, cfg) : Result<void>(Error::New("connect not configured"));
  if (!done) {
    err << Sprintf("connect: %v\n", done.error());
    return 1;
  }
  return 0;
}

Result<void> realConnectConfig(const Context& ctx, config::Config cfg, std::ostream& out,
                               const decltype(appDeps::handshake)& handshake,
                               const decltype(appDeps::runRunner)& run_tunnel) {
  // Repeated here because the setup wizard receives this function directly, without passing
  // through connectLoadedConfig.
  cfg.APIURL = defaultAPIURL();
  // Used only for the count, where an absent list shows as 0. The handshake gets the optional
  // itself, so "no list" stays distinct from "empty list".
  const std::vector<std::string> ids = cfg.TunnelIDs.value_or(std::vector<std::string>{});
  // Flushed so that the line is visible while the handshake is waiting.
  out << Sprintf("Connecting to %s (%d tunnel(s))...\n", cfg.APIURL, ids.size()) << std::flush;
  auto resp = handshake(cfg.APIURL, cfg.ClientToken, cfg.TunnelIDs);
  if (!resp) return resp.error();
  out << Sprintf("Handshake OK. Starting tunnel client via %s. Keep this window open; press Ctrl+C to stop.\n",
                 resp->ServerAddr);
  // Must come before run_tunnel, which keeps control for as long as the tunnel runs.
  printTunnelEndpoints(ctx, out, *resp, lookupHost);
  out.flush();
  return run_tunnel(ctx, *resp);
}

// Works from the flags alone and neither reads nor writes the stored configuration. Bad arguments
// give 2, a failed handshake or run gives 1.
int runLegacy(const Context& ctx, const std::string& api_url, const std::string& token,
              const std::string& tunnels, const std::vector<std::string>& rest, std::ostream& out,
              std::ostream& err, const appDeps& deps) {
  if (token.empty() || tunnels.empty() || !rest.empty()) {
    printUsage(err);
    return 2;
  }
  // A text such as "," passes the emptiness test above but holds no ID, and is caught here.
  auto ids = splitTunnelIDs(tunnels);
  if (!ids) {
    err << ids.error().Message() << "\n";
    printUsage(err);
    return 2;
  }
  // The list is always present in this mode, unlike the optional one of a stored configuration.
  auto resp = deps.handshake ? deps.handshake(api_url, token, *ids)
                             : Result<runner::HandshakeResponse>(Error::New("handshake not configured"));
  if (!resp) {
    err << Sprintf("handshake: %v\n", resp.error());
    return 1;
  }
  LogInfo("handshake ok", {{"server", resp->ServerAddr}, {"proxies", resp->Proxies.size()}});
  printTunnelEndpoints(ctx, out, *resp, lookupHost);
  LogInfo("vorlo starting", {{"kivs", resp->ServerAddr}, {"proxies", resp->Proxies.size()}});
  Result<void> done =
      deps.runRunner ? deps.runRunner(ctx, *resp) : Result<void>(Error::New("runner not configured"));
  if (!done) {
    err << Sprintf("run: %v\n", done.error());
    return 1;
  }
  return 0;
}

int runStatus(std::ostream& out, std::ostream& err, const appDeps& deps) {
  // Opens the store itself instead of using loadConfig because the path is printed as well.
  auto store = newConfigStore(deps);
  if (!store) {
    err << Sprintf("load config: %v\n", store.error());
    return 1;
  }
  auto cfg = store->load();
  if (!cfg) {
    if (Is(cfg.error(), config::ErrConfigNotFound)) {
      err << kNoConfig;
    } else {
      err << Sprintf("load config: %v\n", cfg.error());
    }
    return 1;
  }
  // Shows the address a connect would use now, not the stored one.
  cfg->APIURL = defaultAPIURL();
  const std::vector<std::string> ids = cfg->TunnelIDs.value_or(std::vector<std::string>{});
  // Converted to UTC because the format below ends in a literal "Z"; fields are zero-padded, so
  // month 3 prints as 03.
  const Time::Civil c = cfg->CreatedAt.UTC().Fields();
  out << "Config path: " << store->path << "\n"
      << "API URL: " << cfg->APIURL << "\n"
      << "Tunnels: " << ids.size() << "\n"
      << "Tunnel IDs: " << Join(ids, ", ") << "\n"
      << Sprintf("Created at: %04d-%02d-%02dT%02d:%02d:%02dZ\n", c.year, c.month, c.day, c.hour, c.minute,
                 c.second)
      << "Token present: " << (cfg->ClientToken.empty() ? "no" : "yes") << "\n";
  return 0;
}

// Deletes the stored configuration and sends no request to the service; success prints nothing.
int runLogout(std::ostream&, std::ostream& err, const appDeps& deps) {
  auto store = newConfigStore(deps);
  if (!store) {
    err << Sprintf("logout: %v\n", store.error());
    return 1;
  }
  if (auto done = store->delete_(); !done) {
    err << Sprintf("logout: %v\n", done.error());
    return 1;
  }
  return 0;
}

}  // namespace vorlo::cli
