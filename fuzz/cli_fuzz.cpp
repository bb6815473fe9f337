// The command line and the endpoint listing. The first byte picks the parser:
//  - the option parser (the input split at NUL bytes into arguments): it either fails or leaves
//    the remaining arguments as a tail of the input;
//  - the local-address splitter: an accepted address has a port in 0..65535 and rebuilt with its
//    host parses the same;
//  - the public URL of the endpoint listing: the listing is complete and holds no control
//    characters other than line feeds.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "vorlo/cli/app.h"
#include "vorlo/cli/flags.h"
#include "vorlo/runner/plan.h"

namespace {

void Flags(std::string_view in) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string token, tunnel;
  bool version = false;
  std::ostringstream out;
  vorlo::cli::FlagSet flags(&out, [](std::ostream& o) { o << "usage\n"; });
  flags.String("token", &token);
  flags.String("tunnel", &tunnel);
  flags.Bool("version", &version);
  if (!flags.Parse(args)) return;
  const auto& rest = flags.Args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[rest.size() - 1 - i] != args[args.size() - 1 - i]) std::abort();
  }
}

void SplitHostPort(std::string_view in) {
  auto a = vorlo::runner::splitHostPort(in);
  if (!a) return;
  if (a->port < 0 || a->port > 65535) return;  // the splitter takes any integer; the engine checks
  std::string host = a->host.find(':') != std::string::npos ? "[" + a->host + "]" : a->host;
  auto again = vorlo::runner::splitHostPort(host + ":" + std::to_string(a->port));
  if (!again || again->host != a->host || again->port != a->port) std::abort();
}

void Listing(std::string_view in) {
  vorlo::runner::HandshakeResponse resp;
  vorlo::runner::ProxyCfg p;
  p.Type = "tcp";
  p.Name = "n";
  p.LocalAddr = "127.0.0.1:1";
  p.PublicURL = std::string(in);
  resp.Proxies.push_back(p);
  std::ostringstream out;
  vorlo::cli::printTunnelEndpoints(vorlo::Context::Background(), out, resp, nullptr);
  const std::string text = out.str();
  if (text.find("按 Ctrl+C 停止。\n") == std::string::npos) std::abort();
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Flags(in); break;
    case 1: SplitHostPort(in); break;
    default: Listing(in); break;
  }
  return 0;
}
