// The background tunnel process: run lock, control server, handshake, observed run, clean-up.
#include "vorlo/agent/serve.h"

#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "kiv/net/addr.h"
#include "vorlo/agent/control_server.h"

namespace vorlo::agent {

namespace {

constexpr char kHandshakeFailed[] = "handshake failed; check authorization and tunnel lease";
constexpr char kRunFailed[] = "KIV connection failed";
constexpr char kRunFailedAdvice[] = "KIV connection failed; inspect logs";

// Undoes a serve run in the required order, whichever way serve leaves: the control server goes
// first (so nobody is told a stale status), then the runtime file, then the run itself; the run
// lock is released last, when the lock object dies after this.
struct ServeCleanup {
  ControlServer* server;
  std::string runtimeFile;
  Context runCtx;
  ~ServeCleanup() {
    server->Close();
    (void)platform::RemoveFile(runtimeFile);
    runCtx.Cancel();
  }
};

}  // namespace

Status stoppedStatus(const std::string& dir, const std::string& tunnelID) {
  Status s;
  s.tunnel_id = tunnelID;
  s.state = "stopped";
  s.public_reachability = "not_checked";
  s.log_path = logPath(dir, tunnelID);
  return s;
}

Result<void> serve(const Context& ctx, const std::string& dir, const Profile& profile,
                   const Env& env) {
  auto lock = lockFile(runLockPath(dir, profile.tunnel_id));
  if (!lock) return Error::New("tunnel already running");

  const Context runCtx = ctx.WithCancel();
  Status initial = stoppedStatus(dir, profile.tunnel_id);
  initial.state = "connecting";
  auto box = std::make_shared<StatusBox>(initial);

  const std::string runSecret = secret();
  ControlServer server(
      runSecret, box, [runCtx] { runCtx.Cancel(); }, env.timing.controlHeaderTimeout);
  auto address = server.Listen();
  if (!address) return address.error();
  const std::string runtimeFile = runtimePath(dir, profile.tunnel_id);
  if (auto w = writeJSON(runtimeFile, runtimeState{*address, runSecret}); !w) {
    server.Close();
    return w.error();
  }
  ServeCleanup cleanup{&server, runtimeFile, runCtx};
  server.Start();

  // The handshake does not watch the run context: a stop during it takes effect right after.
  auto plan = env.handshake(env.apiURL, profile.token, {profile.tunnel_id});
  if (!plan || plan->Proxies.size() != 1) {
    box->Update([](Status& s) {
      s.state = "error";
      s.error = kHandshakeFailed;
    });
    runCtx.WaitFor(env.timing.errorLinger);
    return Error::New(kHandshakeFailed);
  }
  const runner::ProxyCfg proxy = plan->Proxies[0];
  box->Update([&](Status& s) {
    s.public_url = proxy.PublicURL;
    s.local_addr = proxy.LocalAddr;
  });
  server.StartProbe(proxy.LocalAddr, env.timing.probePeriod, env.timing.probeConnectTimeout);

  // The observer may be called once more after the run returns: it holds the box itself, and it
  // never turns an error back into "connecting".
  auto run = env.runTunnel(runCtx, *plan, [box](bool ready) {
    box->Update([ready](Status& s) {
      if (s.state != "error") s.state = ready ? "connected" : "connecting";
    });
  });
  if (run) return {};
  box->Update([](Status& s) {
    s.state = "error";
    s.error = kRunFailedAdvice;
  });
  runCtx.WaitFor(env.timing.errorLinger);
  return Error::New(kRunFailed);
}

Result<std::string> control(const std::string& dir, const std::string& method,
                            const std::string& path, const Profile& profile, const Env& env) {
  runtimeState rs;
  if (auto r = readJSON(runtimePath(dir, profile.tunnel_id), rs); !r) return r.error();
  auto hp = kiv::SplitHostPort(rs.address);
  if (!hp || hp->host != "127.0.0.1" || rs.secret.empty()) {
    return Error::New("invalid runtime state");
  }
  // Loopback only, never through a proxy, never redirected, and not cut short by the caller:
  // the whole request is bounded by its own time-out.
  HttpClient client(HttpClientOptions{.timeout = env.timing.controlClientTimeout,
                                      .proxy_from_environment = false,
                                      .max_redirects = 0,
                                      .truncate_body_bytes = 8192});
  auto resp = client.Do(
      Context::Background(),
      HttpRequest{
          method, "http://" + rs.address + path, {{"Authorization", "Bearer " + rs.secret}}, ""});
  if (!resp) return resp.error();
  if (resp->status != 200) return Error::New("runtime authentication failed");
  return std::move(resp->body);
}

Status status(const std::string& dir, const Profile& profile, const Env& env) {
  const Status fallback = stoppedStatus(dir, profile.tunnel_id);
  auto body = control(dir, "GET", "/status", profile, env);
  if (!body) return fallback;
  Status live;
  if (!json::Unmarshal(*body, live)) return fallback;
  if (live.tunnel_id != profile.tunnel_id) return fallback;
  return live;
}

}  // namespace vorlo::agent
