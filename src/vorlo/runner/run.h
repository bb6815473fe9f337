// Tunnel runs: the engine started from a handshake answer, kept running until the context ends.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vorlo/runner/handshake_response.h"
#include "vorlo/runner/observer.h"

namespace vorlo::runner {

// Builds the plan, creates the engine service and runs it with ctx. A run ended by the
// cancellation of a context is a success.
Result<void> Run(const Context& ctx, const HandshakeResponse& resp);

// As Run, with the engine's admin API on a free loopback port (user "agent", a random password),
// engine logging at warning level, and a readiness observer that tells onReady every 500 ms
// whether every proxy of the handshake runs. Returns without waiting for the observer: the
// callback may be called once more afterwards, so it must stay valid on its own.
Result<void> RunObserved(const Context& ctx, const HandshakeResponse& resp, ReadyCallback onReady);

// A loopback TCP port that was free a moment ago.
Result<uint16_t> freeLoopbackPort();
// 64 lower-case hex digits of 32 bytes from the secure random source, high nibble first.
Result<std::string> randomPassword();

}  // namespace vorlo::runner
