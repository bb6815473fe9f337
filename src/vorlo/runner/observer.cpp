#include "vorlo/runner/observer.h"

#include <map>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"

namespace vorlo::runner {

namespace {

struct ProxyStatusEntry {
  std::string name;
  std::string status;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ProxyStatusEntry::name),
                           json::Field("status", &ProxyStatusEntry::status));
  }
};

using StatusDocument = std::map<std::string, std::vector<ProxyStatusEntry>>;

// One status request; true when every proxy of the handshake runs.
bool pollOnce(HttpClient& client, const Context& ctx, const HttpRequest& req, const HandshakeResponse& resp) {
  auto answer = client.Do(ctx, req);
  if (!answer || answer->status != 200) return false;
  const int64_t running = countRunningProxies(answer->body, resp);
  return running > 0 && running == static_cast<int64_t>(resp.Proxies.size());
}

}  // namespace

int64_t countRunningProxies(std::string_view body, const HandshakeResponse& resp) {
  StatusDocument doc;
  if (!json::DecodeFirst(body, doc)) return -1;
  int64_t count = 0;
  for (const auto& [type, entries] : doc) {
    for (const ProxyStatusEntry& e : entries) {
      if (e.status != "running") continue;
      for (const ProxyCfg& p : resp.Proxies) {
        if (e.name == p.Name) count++;
      }
    }
  }
  return count;
}

void observeReadiness(const Context& ctx, const SessionLookup& currentSession,
                      const ObserverSettings& settings, const HandshakeResponse& resp,
                      const ReadyCallback& onReady) {
  HttpClientOptions opts;
  opts.timeout = kObserverRequestTimeout;
  opts.proxy_from_environment = false;  // a loopback call never goes through a proxy
  HttpClient client(opts);  // keeps its connection between polls
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(settings.admin_port) + "/api/status";
  req.headers = {{"Authorization",
                  "Basic " + vorlo::Base64Encode(std::string(kAdminUser) + ":" + settings.password)}};

  using Clock = std::chrono::steady_clock;
  const Clock::duration period = settings.period;
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    // Wait for the next tick.
    const Clock::time_point now = Clock::now();
    if (next > now && ctx.WaitFor(next - now)) return;
    if (ctx.Done()) return;
    const Clock::time_point tick = next;

    bool ready = false;
    if (const ClosedDoneProbe closedDone = currentSession()) {
      ready = pollOnce(client, ctx, req, resp);
      // A session that has ended is never ready, whatever the last status said.
      if (closedDone()) ready = false;
    }
    onReady(ready);

    // Like a ticker with room for one tick: one tick that fell due during the poll is delivered
    // at once, the others are dropped.
    const Clock::time_point after = Clock::now();
    next = tick + period;
    if (next <= after) {
      const auto missed = (after - next) / period;
      next += missed * period;  // the last tick that fell due: delivered at once
    }
  }
}

}  // namespace vorlo::runner
