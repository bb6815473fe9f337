// The agent command family ("vorlo agent ..."): machine-readable commands for automation.
//
//   vorlo agent login [--wait] [--new]          device login approved in a browser
//   vorlo agent redeem --code-stdin             one-time code from standard input
//   vorlo agent up|status|stop|logs --id ID     operate the tunnel's background process
//   vorlo agent serve --id ID                   the background process itself (started by up)
//
// Every command prints exactly one JSON line on success; a failure is the line
// {"error":"<message>"} on the error stream and exit status 1. All state lives in the agent
// directory (see files.h).
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vorlo/runner/handshake_response.h"
#include "vorlo/runner/observer.h"

namespace vorlo::agent {

using std::chrono::milliseconds;

// Every timer of the agent, so that tests can run the same code on a shorter clock.
struct Timing {
  milliseconds devicePollInterval{5000};  // spacing of device polls, kept across commands
  milliseconds deviceWait{30000};         // how long login --wait polls
  milliseconds deviceRequestTimeout{15000};
  milliseconds redeemRequestTimeout{20000};
  milliseconds errorLinger{5000};  // serve keeps reporting an error this long
  milliseconds probePeriod{3000};  // local service probe
  milliseconds probeConnectTimeout{1000};
  milliseconds controlHeaderTimeout{3000};  // control server: time to send a request header
  milliseconds controlClientTimeout{2000};  // control client: whole request
  milliseconds readyTimeout{25000};         // up: waiting for "connected"
  milliseconds readyPoll{250};
  milliseconds stopWait{8000};  // stop: waiting for the process to go
  milliseconds stopPoll{100};
};

using HandshakeFn = std::function<Result<runner::HandshakeResponse>(
    const std::string& api_url, const std::string& token, const std::vector<std::string>& ids)>;
using RunFn = std::function<Result<void>(const Context&, const runner::HandshakeResponse&,
                                         runner::ReadyCallback)>;

// What the agent takes from outside. Empty members mean the real thing.
struct Env {
  std::string apiURL;  // the service's API base URL (empty: the program's default)
  Timing timing;
  HandshakeFn handshake;                          // the service's handshake
  RunFn runTunnel;                                // an observed tunnel run
  std::function<Result<std::string>()> hostName;  // the machine's name, for labels
  std::string program;                            // what `up` starts (empty: this program)
  // The wall clock and a sleep that ends early (true) when the context ends; device login runs on
  // them, so that its schedule can be checked without waiting for it.
  std::function<Time()> now;
  std::function<bool(const Context&, milliseconds)> sleep;
};

// The environment of the real program: every member filled.
Env realEnv(Env overrides = {});

// Runs one agent command. Success: 0 (the command printed its one JSON line). Failure: the line
// {"error":"<message>"} on err and 1.
int Execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
            std::ostream* out, std::ostream* err);
int Execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
            std::ostream* out, std::ostream* err, const Env& env);

// Parses and runs one agent command.
Result<void> execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
                     std::ostream* out, const Env& env);

extern const char kAgentUsage[];

}  // namespace vorlo::agent
