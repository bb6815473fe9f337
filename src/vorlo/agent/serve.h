// The background tunnel process and its loopback control endpoint, and the client side of it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vorlo/agent/agent.h"
#include "vorlo/agent/files.h"

namespace vorlo::agent {

// `vorlo agent serve --id ID`: holds the tunnel's run lock, publishes a control endpoint in the
// runtime file, performs the handshake and runs the tunnel until a stop request, a signal (ctx)
// or a failure. Failures are reported on /status as state "error" for a while before returning.
Result<void> serve(const Context& ctx, const std::string& dir, const Profile& profile,
                   const Env& env);

// One request to the tunnel's running background process: the answer body (at most 8192
// bytes) on 200; "runtime authentication failed" on any other status; "invalid runtime state"
// when the runtime file does not name a loopback endpoint with a secret; the runtime file's read
// error as it is (nothing runs).
Result<std::string> control(const std::string& dir, const std::string& method,
                            const std::string& path, const Profile& profile, const Env& env);

// The live status of the tunnel; "stopped" whenever no process of ours answers for it.
Status status(const std::string& dir, const Profile& profile, const Env& env);

// The status reported for a tunnel without a background process.
Status stoppedStatus(const std::string& dir, const std::string& tunnelID);

}  // namespace vorlo::agent
