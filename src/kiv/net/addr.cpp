/*
 * Splits and joins host:port text and asks the system for a free TCP port. SplitHostPort does the
 * parsing, and SplitHostPortNumber adds the numeric check on top of its result. JoinHostPort puts
 * back the brackets that splitting removes; FreeTcpPort uses it only for its error text. Parse
 * failures come back as error values, and no state is kept between calls.
 */
#include "kiv/net/addr.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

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
  // A colon was found, so hp is not empty and front() is valid. For "[::1]:80", end is 4 and last
  // is 5, which gives host "::1" with j = 1 and k = 5.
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
    // An unbracketed "::1:80" gets here with host "::1" and is refused.
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked here: "host:" yields an empty one, and a service name passes too.
  out.port = std::string(hp.substr(last + 1));
  return out;
}

vorlo::Result<HostPortNumber> SplitHostPortNumber(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  const std::string& p = hp->port;
  uint32_t v = 0;
  // Five digits at most keep v within 99999, so it cannot overflow. The loop stops at the first
  // non-digit, and v is then discarded.
  bool ok = !p.empty() && p.size() <= 5;
  for (size_t i = 0; ok && i < p.size(); i++) {
    ok = p[i] >= '0' && p[i] <= '9';
    v = v * 10 + static_cast<uint32_t>(p[i] - '0');
  }
  if (!ok || v > 65535) return vorlo::Errorf("address %s: invalid port", std::string(hostport));
  return HostPortNumber{std::move(hp->host), static_cast<uint16_t>(v)};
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

vorlo::Result<uint16_t> FreeTcpPort(std::string_view host) {
  const std::string address = JoinHostPort(host.empty() ? "0.0.0.0" : host, "0");
  boost::system::error_code ec;
  // Only literals parse, so a name such as "localhost" fails here.
  auto ip = boost::asio::ip::make_address(host.empty() ? std::string("0.0.0.0") : std::string(host), ec);
  if (ec) return vorlo::Errorf("listen tcp %s: invalid address", address);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io);
  // Port 0 makes the system choose a free port, which local_endpoint reports after the bind.
  const boost::asio::ip::tcp::endpoint ep(ip, 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (ec) return vorlo::Errorf("listen tcp %s: %s", address, ec.message());
  const auto local = acc.local_endpoint(ec);
  if (ec) return vorlo::Errorf("listen tcp %s: %s", address, ec.message());
  return local.port();
}

bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace kiv
