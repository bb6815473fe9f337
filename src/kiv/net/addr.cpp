#include "kiv/net/addr.h"

#include <boost/asio/ip/address.hpp>

#include "base/format.h"

namespace kiv {

vorlo::Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return vorlo::Errorf("address %s: %s", std::string(hp), why);
  };
  HostPort out;
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return fail("missing port in address");
    out.host = std::string(hp.substr(1, end - 1));
    out.port = std::string(hp.substr(end + 2));
    return out;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
  out.host = std::string(hp.substr(0, colon));
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace kiv
