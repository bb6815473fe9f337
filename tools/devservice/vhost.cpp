/*
 * Reads an HTTP request head from a socket and derives from its Host header the subdomain used for
 * routing. ReadRequestHead collects bytes up to the blank line and hands them to ParseRequestHead,
 * whose host text suits SubdomainOf. The bytes read stay in RequestHead on success and failure
 * alike, so nothing taken from the socket is lost. PlainResponse builds the answer for an error
 * status.
 */
#include "vhost.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.h"

namespace devservice {

namespace asio = boost::asio;

using vorlo::ToLowerASCII;

RequestHead ParseRequestHead(std::string bytes) {
  RequestHead head;
  size_t end = bytes.find("\r\n\r\n");
  head.bytes = std::move(bytes);
  if (end == std::string::npos) return head;
  // The view points into head.bytes, so it is made after the move. Keeping two bytes past end
  // retains the last line's CRLF, so each search for a line end below succeeds.
  std::string_view h(head.bytes.data(), end + 2);
  size_t line_end = h.find("\r\n");
  std::string_view request_line = h.substr(0, line_end);
  if (request_line.find(" HTTP/1.") == std::string_view::npos) return head;
  size_t pos = line_end + 2;
  int hosts = 0;
  while (pos < h.size()) {
    size_t eol = h.find("\r\n", pos);
    std::string_view line = h.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return head;
    if (ToLowerASCII(line.substr(0, colon)) == "host") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      head.host = std::string(v);
      ++hosts;
    }
  }
  // A missing or repeated Host leaves ok false, since the route would be ambiguous.
  head.ok = hosts == 1;
  return head;
}

asio::awaitable<RequestHead> ReadRequestHead(asio::ip::tcp::socket& sock) {
  std::string bytes;
  char buf[4096];
  while (bytes.size() < 16 * 1024) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    bytes.append(buf, n);
    // The terminator may straddle two reads, so the search backs up three bytes: with 150 bytes
    // held, 50 of them new, it starts at 97.
    size_t from = bytes.size() > n + 3 ? bytes.size() - n - 3 : 0;
    if (bytes.find("\r\n\r\n", from) != std::string::npos) co_return ParseRequestHead(std::move(bytes));
  }
  // Reached on a read error, end of stream or a head without its end by the size limit; ok stays
  // false.
  RequestHead head;
  head.bytes = std::move(bytes);
  co_return head;
}

std::string SubdomainOf(const std::string& host_header, const std::string& public_host) {
  std::string host = ToLowerASCII(host_header);
  // A ']' marks an IPv6 literal, whose colons are not all port separators.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string suffix = "." + ToLowerASCII(public_host);
  // At least one character must precede the suffix: "web.localhost" has 13 against 10 for
  // ".localhost", leaving "web".
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  std::string sub = host.substr(0, host.size() - suffix.size());
  // Only one label is accepted, so "a.web.localhost" gives "".
  if (sub.find('.') != std::string::npos) return "";
  return sub;
}

std::string PlainResponse(int status, const std::string& body) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 502 ? "Bad Gateway"
                                       : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace devservice
