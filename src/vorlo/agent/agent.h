// The agent command family ("vorlo agent ..."): machine-readable commands for automation.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlo::agent {

// Runs one agent command. Success: 0 (the command printed its one JSON line). Failure: the line
// {"error":"<message>"} on err and 1.
int Execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
            std::ostream* out, std::ostream* err);

// Parses and runs one agent command.
Result<void> execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
                     std::ostream* out);

extern const char kAgentUsage[];

}  // namespace vorlo::agent
