#include "kiv/net/addr.h"

#include <boost/asio/ip/address.hpp>

#include "base/format.h"

namespace kiv {

vorlo::Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    if (hp.empty()) return vorlo::Error::New(why);
    return vorlo::Errorf("address %s: %s", std::string(hp), why);
  };
  // The port starts after the last colon.
  const size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t j = 0, k = 0;  // no '[' may follow j and no ']' may follow k
  if (hp.front() == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != last) {
      // Either ']' is not followed by a colon, or that colon is not the last one.
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, last));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hp.substr(last + 1));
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
