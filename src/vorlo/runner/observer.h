// The readiness observer of an observed tunnel run: twice a second it asks the engine's local
// admin API whether every proxy of the handshake is running and tells a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "vorlo/runner/handshake_response.h"

namespace vorlo::runner {

inline constexpr std::chrono::milliseconds kObserverPollPeriod{500};
inline constexpr std::chrono::milliseconds kObserverRequestTimeout{1000};
inline constexpr char kAdminUser[] = "agent";

// The engine's current control session as the observer sees it: an empty probe when there is
// none (before the first login, or after the service was closed); otherwise a probe that tells,
// without waiting, whether that session's closed-done signal has fired.
using ClosedDoneProbe = std::function<bool()>;
using SessionLookup = std::function<ClosedDoneProbe()>;

using ReadyCallback = std::function<void(bool ready)>;

struct ObserverSettings {
  uint16_t admin_port = 0;
  std::string password;
  std::chrono::milliseconds period = kObserverPollPeriod;
};

// Runs the observer on the calling thread until ctx is cancelled. Each tick looks up the current
// session; without one no request is sent. The callback gets the judgment of every tick.
void observeReadiness(const Context& ctx, const SessionLookup& currentSession,
                      const ObserverSettings& settings, const HandshakeResponse& resp,
                      const ReadyCallback& onReady);

// The number of (status record, handshake proxy) pairs with equal names whose status is
// "running", or -1 when body is not a status document (an object of arrays of records).
int64_t countRunningProxies(std::string_view body, const HandshakeResponse& resp);

}  // namespace vorlo::runner
