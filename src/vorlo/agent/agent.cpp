#include "vorlo/agent/agent.h"

#include <boost/json/value.hpp>

#include "base/json.h"

namespace vorlo::agent {

const char kAgentUsage[] =
    "usage: vorlo agent login [--wait] [--new] | redeem --code-stdin | up/status/stop/logs --id "
    "<tunnel-id> [--json]";

Result<void> execute(const Context&, const std::vector<std::string>& args, std::istream*,
                     std::ostream*) {
  if (args.empty()) return Error::New(kAgentUsage);
  // No agent command is part of this build yet.
  return Error::New("unknown agent command");
}

int Execute(const Context& ctx, const std::vector<std::string>& args, std::istream* in,
            std::ostream* out, std::ostream* err) {
  auto r = execute(ctx, args, in, out);
  if (r) return 0;
  if (err != nullptr) {
    boost::json::object obj;
    obj["error"] = r.error().Message();
    *err << json::Marshal(boost::json::value(std::move(obj))).value_or("{}") << "\n";
    err->flush();
  }
  return 1;
}

}  // namespace vorlo::agent
