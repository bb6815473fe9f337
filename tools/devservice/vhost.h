// The shared HTTP listener of http tunnels: reading a request head and routing by Host.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace devservice {

struct RequestHead {
  bool ok = false;
  std::string bytes;  // everything read so far (the head and possibly more)
  std::string host;   // the Host header, as sent
};

// Reads until the end of the request head (at most 16 KiB).
boost::asio::awaitable<RequestHead> ReadRequestHead(boost::asio::ip::tcp::socket& sock);
// Finds the Host header in a request head; ok=false when the head is malformed.
RequestHead ParseRequestHead(std::string bytes);
// "web.localhost:8080" with public host "localhost" gives "web"; anything else gives "".
std::string SubdomainOf(const std::string& host_header, const std::string& public_host);
// A complete HTTP/1.1 answer with a plain-text body that closes the connection.
std::string PlainResponse(int status, const std::string& body);

}  // namespace devservice
