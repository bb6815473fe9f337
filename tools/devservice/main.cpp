// vorlo-devservice: a local, strict stand-in for the hosted service (HTTP API and tunnel
// server) for end-to-end tests, the demo and the benchmarks.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include "api.h"
#include "options.h"
#include "store.h"
#include "tunnel.h"
#include "util.h"
#include "kiv/io/task.h"

using namespace devservice;
using boost::asio::ip::tcp;

namespace {

// The address to hand out for a bound endpoint: an unspecified host becomes `fallback`.
std::string Advertised(const tcp::endpoint& ep, const std::string& fallback) {
  std::string host = ep.address().is_unspecified() ? fallback : ep.address().to_string();
  return kiv::JoinHostPort(host, ep.port());
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has gone would otherwise kill the process; ignored, the write
  // fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto parsed = ParseOptions(argc, argv, &error);
  if (!parsed) {
    std::fprintf(stderr, "vorlo-devservice: %s\n(see --help)\n", error.c_str());
    // Exit code 2 marks a bad command line; failures during start-up return 1.
    return 2;
  }
  Options opts = *parsed;
  if (opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  Store store(opts);
  // Seeds and saved state must be in place before either server is built on the store.
  if (std::string err = store.Init(); !err.empty()) {
    std::fprintf(stderr, "vorlo-devservice: %s\n", err.c_str());
    return 1;
  }
  FaultSet faults;
  for (const auto& f : opts.faults) faults.Add(f);

  // The hint 1 promises that a single thread runs this context.
  boost::asio::io_context io(1);
  PublicInfo info;
  info.public_host = opts.public_host;
  TunnelServer tunnels(io, store, faults, info);
  TunnelServerHooks hooks;
  // The hooks hold `tunnels` by reference, so it is declared before `api` and outlives it on
  // return.
  hooks.is_online = [&](const std::string& id) { return tunnels.IsOnline(id); };
  hooks.fault_added = [&](const Fault& f) { tunnels.FaultAdded(f); };
  hooks.describe = [&] { return tunnels.Describe(); };
  hooks.tunnel_deleted = [&](const std::string& id) { tunnels.TunnelDeleted(id); };
  hooks.token_revoked = [&](const std::string& id) { tunnels.TokenRevoked(id); };
  ApiServer api(io, store, faults, info, hooks);

  tcp::endpoint api_ep, tunnel_ep, vhost_ep;
  // Both servers bind before either one starts, so an address in use ends start-up with nothing
  // served.
  if (!api.Listen(opts.api_listen, &api_ep, &error) ||
      !tunnels.Listen(opts.tunnel_listen, opts.vhost_listen, &tunnel_ep, &vhost_ep, &error)) {
    std::fprintf(stderr, "vorlo-devservice: %s\n", error.c_str());
    return 1;
  }
  // With port 0 the real ports are known only after Listen, hence `info` is completed here, ahead
  // of Start.
  info.api_base = "http://" + Advertised(api_ep, "127.0.0.1");
  info.tunnel_addr = Advertised(tunnel_ep, opts.public_host);
  info.vhost_port = vhost_ep.port();
  std::string vhost_addr = Advertised(vhost_ep, "127.0.0.1");

  api.Start();
  tunnels.Start();
  LogInfo("listening", {{"service", "api"}, {"addr", info.api_base}});
  LogInfo("listening", {{"service", "tunnel"}, {"addr", info.tunnel_addr}});
  LogInfo("listening", {{"service", "vhost"}, {"addr", vhost_addr}});
  for (const auto& f : faults.All()) LogInfo("fault armed", {{"fault", DescribeFault(f)}});

  // Signals are caught before the ready file says "up": whoever reads it may stop us at once.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    // A cancelled wait also lands here, with `ec` set, and is no request to stop.
    if (ec) return;
    LogInfo("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    api.Stop();
    tunnels.Stop();
    // Makes run() return even though work is still queued; RunUntilJoined below then drives the
    // context again for the tasks that are ending.
    io.stop();
  });

  if (!opts.ready_file.empty()) {
    boost::json::object ready{
        {"api", info.api_base}, {"tunnel", info.tunnel_addr}, {"vhost", vhost_addr}};
    if (auto err = vorlo::platform::WriteFileAtomic(opts.ready_file, boost::json::serialize(ready))) {
      std::fprintf(stderr, "vorlo-devservice: cannot write ready file %s: %s\n",
                   opts.ready_file.c_str(), err.Message().c_str());
      return 1;
    }
  }

  io.run();
  // The listeners and connections are closed: let their tasks see it and end.
  const std::vector<const kiv::io::TaskGroup*> groups{&api.Tasks(), &tunnels.Tasks()};
  // Waits at most five seconds. Tasks that remain are only logged, and shutdown goes on.
  if (!kiv::io::RunUntilJoined(io, groups, std::chrono::seconds(5))) {
    std::string left;
    for (auto* g : groups) {
      for (const auto& n : g->RunningNames()) left += (left.empty() ? "" : ", ") + n;
    }
    LogWarn("tasks still running at exit", {{"tasks", left}});
  }

  // Writes out whatever changed in memory since the store last saved itself.
  store.Save();
  // Removed last, so that the file does not outlast a normal run.
  if (!opts.ready_file.empty()) (void)vorlo::platform::RemoveFile(opts.ready_file);
  LogInfo("stopped");
  return 0;
}
