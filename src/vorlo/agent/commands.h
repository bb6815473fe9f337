// The commands that operate one authorized tunnel: up, status, stop and logs.
#pragma once

#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vorlo/agent/agent.h"
#include "vorlo/agent/files.h"

namespace vorlo::agent {

// Logs above this size are moved aside to <id>.log.previous before a start.
inline constexpr uint64_t kLogRotateBytes = 5242880;
// logs returns at most this much of the end of the log.
inline constexpr uint64_t kLogTailBytes = 32768;

// Starts the background process (unless one is connected already) and waits until the tunnel is
// connected, fails, or the wait times out; prints the Status.
Result<void> up(const Context& ctx, const std::string& dir, std::ostream& out,
                const Profile& profile, const Env& env);
// Prints the live Status.
Result<void> statusCommand(const std::string& dir, std::ostream& out, const Profile& profile,
                           const Env& env);
// Asks the background process to stop and waits until it is gone.
Result<void> stop(const std::string& dir, std::ostream& out, const Profile& profile,
                  const Env& env);
// Prints the end of the log with the client token blanked out.
Result<void> logs(const std::string& dir, std::ostream& out, const Profile& profile);

}  // namespace vorlo::agent
