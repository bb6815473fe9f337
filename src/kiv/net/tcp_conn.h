// TcpConn: a Conn over an Asio TCP socket, plus loopback dial/listen helpers.
//
// The read deadline is a timer that cancels only the pending read (per-operation
// cancellation), so a concurrent write is not disturbed and the connection stays usable
// after a time-out, like a socket deadline.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kiv/net/conn.h"

namespace kiv {

// "ip:port", with IPv6 addresses in square brackets.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes a connected socket.
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket);

  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  // One gathering send of the pieces where the socket takes them all at once; what it does not
  // take is copied and written through the event loop.
  asio::awaitable<Result<size_t>> WriteGather(std::span<const std::span<const uint8_t>> pieces) override;
  void Close() override;
  // Closes with a reset instead of an orderly end: what is queued and not yet sent is dropped.
  // For ending a connection early whose peer may not be reading: an orderly end would wait
  // behind the queued data, and the peer would take a cut stream for a whole one.
  void Abort();
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor GetExecutor() const override { return executor_; }
  std::optional<size_t> ReadableNow() override;
  // The socket's wait for readability (no speculative read), under the read deadline.
  asio::awaitable<Result<void>> WaitReadable() override;
  bool PrefersSmallReadToWait() const override { return true; }
  size_t WriteNow(std::span<const std::span<const uint8_t>> pieces) override;

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  void ArmDeadline();

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_timer_;
  asio::cancellation_signal read_cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string local_, remote_;
  bool closed_ = false;
  // Writes whose rest waits for room in the socket: nothing may overtake them.
  int writes_waiting_ = 0;
  bool read_pending_ = false;
  bool read_timed_out_ = false;
  uint64_t deadline_gen_ = 0;
};

// A listening TCP socket handing out TcpConns.
class TcpListener {
 public:
  // Listens on "ip:port" (port 0 picks a free one), e.g. "127.0.0.1:0".
  static Result<std::shared_ptr<TcpListener>> Listen(asio::any_io_executor ex,
                                                     const std::string& address);
  explicit TcpListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  asio::awaitable<Result<ConnPtr>> Accept();
  void Close();
  std::string Addr() const;  // "ip:port"
  uint16_t Port() const { return port_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::string addr_;
  friend class TcpListenerAccess;
};

// Plain TCP connect to "host:port" (resolving the host). No time-out: for tests and loopback.
asio::awaitable<Result<ConnPtr>> DialTcp(asio::any_io_executor ex, std::string address);

// The error of a read whose deadline passed: "i/o timeout", which Is() ErrDeadlineExceeded.
// Made per call (a static would depend on cross-unit initialisation order).
vorlo::Error TimeoutError();

// Turns an Asio error into ours (EOF and closed sockets map to the sentinels).
Error FromAsioError(const boost::system::error_code& ec, const char* op, bool closed);

// Writes all of data to a non-blocking socket: at once as far as the socket takes it, then through
// the event loop for the rest (an asynchronous write that completes at once still costs a round of
// the event loop before the writer goes on). The error, if any, and the bytes written.
asio::awaitable<std::pair<boost::system::error_code, size_t>> WriteNowThenWait(asio::ip::tcp::socket& socket,
                                                                              std::span<const uint8_t> data);

}  // namespace kiv
