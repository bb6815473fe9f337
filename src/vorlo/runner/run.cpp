/*
 * Starts the engine from a handshake answer and blocks until it stops. Run only builds the plan
 * and runs the service. RunObserved also sets up the admin endpoint and hands its port and
 * password to a detached observer thread, which reports readiness while the calling thread stays
 * in the service's Run.
 */
#include "vorlo/runner/run.h"

#include <openssl/rand.h>

#include <memory>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "kiv/client/control.h"
#include "kiv/client/service.h"
#include "kiv/log/log.h"
#include "kiv/net/addr.h"
#include "vorlo/runner/plan.h"

namespace vorlo::runner {

namespace {

// Passes an engine error through unless it is, or wraps, ErrCanceled; an ended deadline is
// therefore still reported as an error.
Result<void> finished(const Error& err) {
  if (err && !Is(err, ErrCanceled)) return err;
  return {};
}

}  // namespace

Result<uint16_t> freeLoopbackPort() { return kiv::FreeTcpPort("127.0.0.1"); }

Result<std::string> randomPassword() {
  uint8_t buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Error::New("read secure random bytes: failed");
  return HexEncode(std::span<const uint8_t>(buf, sizeof buf));
}

Result<void> Run(const Context& ctx, const HandshakeResponse& resp) {
  auto plan = buildKIVConfig(resp);
  if (!plan) return plan.error();
  auto svc = kiv::client::NewService(std::move(plan->common), std::move(plan->proxies), {}, "");
  if (!svc) return Wrapf("kiv NewService: %w", svc.error());
  return finished((*svc)->Run(ctx));
}

Result<void> RunObserved(const Context& ctx, const HandshakeResponse& resp, ReadyCallback onReady) {
  auto plan = buildKIVConfig(resp);
  if (!plan) return plan.error();
  auto port = freeLoopbackPort();
  if (!port) return port.error();
  auto password = randomPassword();
  if (!password) return password.error();

  auto& web = plan->common.WebServer;
  web.Addr = "127.0.0.1";
  web.Port = *port;
  web.User = kAdminUser;
  web.Password = *password;
  plan->common.Log.Level = "warn";
  kiv::log::SetLevel(kiv::log::Level::kWarn);

  auto created = kiv::client::NewService(std::move(plan->common), std::move(plan->proxies), {}, "");
  if (!created) return created.error();
  std::shared_ptr<kiv::client::Service> svc = *created;

  // The observer owns what it uses: it may outlive this call by one tick.
  const Context observerCtx = ctx.WithCancel();
  // The detached thread cannot rely on the caller's reference to resp, so it gets its own copy.
  auto shared_resp = std::make_shared<const HandshakeResponse>(resp);
  auto callback = std::make_shared<const ReadyCallback>(std::move(onReady));
  ObserverSettings settings{*port, *password, kObserverPollPeriod};
  std::thread([observerCtx, svc, shared_resp, callback, settings] {
    // Looks the controller up anew on each call and gives an empty probe while there is none. The
    // probe holds the controller it found, so it stays usable if the service moves to another one.
    const SessionLookup current = [svc]() -> ClosedDoneProbe {
      std::shared_ptr<kiv::client::Control> ctl = svc->GetController();
      if (!ctl) return {};
      return [ctl] { return ctl->ClosedDoneCh().IsSet(); };
    };
    observeReadiness(observerCtx, current, settings, *shared_resp, [&](bool ready) {
      if (*callback) (*callback)(ready);
    });
  }).detach();

  const Error err = svc->Run(ctx);
  // The service can stop by itself while ctx is still live; cancelling the derived context ends
  // the observer in that case too, without cancelling the caller's ctx.
  observerCtx.Cancel();
  return finished(err);
}

}  // namespace vorlo::runner
