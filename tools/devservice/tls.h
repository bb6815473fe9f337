// TLS for the tunnel server: a self-signed certificate made at start and the server side of a
// TLS stream as a kiv::Conn.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kiv/net/conn.h"

namespace devservice {

namespace asio = boost::asio;

// A server context with a fresh self-signed certificate (ECDSA P-256, CN and SAN localhost and
// 127.0.0.1). Sets *fingerprint to the certificate's SHA-256 in hex. Returns nullptr with an error
// text on failure.
std::shared_ptr<asio::ssl::context> MakeServerTLS(std::string* fingerprint, std::string* error);

// A client context that accepts any server certificate (the engine does not verify the tunnel
// server's certificate either); used by tests.
std::shared_ptr<asio::ssl::context> MakeClientTLS();

// One TLS connection, server or client side. One read and one write may be outstanding at a
// time (the multiplexer above writes from a single task). A read deadline that passes closes the
// connection: TLS cannot resume after a cancelled operation.
class TlsConn : public kiv::Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(asio::ip::tcp::socket sock, asio::ssl::context& ctx);

  // Runs the TLS handshake in the given role, bounded by `timeout`.
  asio::awaitable<vorlo::Result<void>> Handshake(asio::ssl::stream_base::handshake_type role,
                                                 std::chrono::steady_clock::duration timeout);

  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> data) override;
  void Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor GetExecutor() const override { return executor_; }

 private:
  asio::any_io_executor executor_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  asio::steady_timer deadline_timer_;
  bool closed_ = false;
  bool deadline_passed_ = false;
  std::string local_, remote_;
};

}  // namespace devservice
