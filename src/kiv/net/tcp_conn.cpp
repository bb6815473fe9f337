/*
 * Turns Asio TCP sockets into connections that coroutines can read, write and wait on: DialTcp and
 * Accept obtain a socket and TcpConn::Make wraps it. Writes try the socket directly first, and
 * only the remainder goes through the event loop, counted so that WriteNow cannot overtake it.
 * ReadSome and WaitReadable share one timer, cancellation signal and pending flag, so only one of
 * them may be in flight at a time. Nothing is locked: calls on a connection and its timer handler
 * must not run concurrently.
 */
#include "kiv/net/tcp_conn.h"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "kiv/net/addr.h"

namespace kiv {

vorlo::Error TimeoutError() { return vorlo::Error::Wrap("i/o timeout", vorlo::ErrDeadlineExceeded); }

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// End of stream is tested first and stays ErrEOF even on a closed connection. After that `closed`
// outranks the code: a connection reset seen after our own close reads as ErrClosed. Call it only
// with a failed ec, since success would also become an error.
Error FromAsioError(const boost::system::error_code& ec, const char* op, bool closed) {
  if (ec == asio::error::eof) return vorlo::ErrEOF;
  if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return vorlo::Wrapf("%s: %w", op, vorlo::ErrClosed);
  }
  return vorlo::Errorf("%s: %s", op, ec.message());
}

namespace {

// One send of what a non-blocking socket takes now (a full socket takes nothing, no error).
template <class Buffers>
size_t SendNow(asio::ip::tcp::socket& socket, const Buffers& buffers, size_t total,
               boost::system::error_code& ec) {
  if (total == 0) return 0;
  size_t sent = socket.write_some(buffers, ec);
  // With the error cleared, a full socket looks like a short send (0 of total), which is the
  // callers' cue to wait.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  return sent;
}

// Pieces one gathering send takes; more go through the default (copying) WriteGather.
constexpr size_t kMaxGatherPieces = 16;

// SendNow of up to kMaxGatherPieces pieces in order; `total` is set to their size.
size_t SendPiecesNow(asio::ip::tcp::socket& socket, std::span<const std::span<const uint8_t>> pieces,
                     size_t& total, boost::system::error_code& ec) {
  // The loop below does not check the bound, so callers must turn away more than kMaxGatherPieces
  // pieces first.
  std::array<asio::const_buffer, kMaxGatherPieces> bufs;
  total = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bufs[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    total += pieces[i].size();
  }
  return SendNow(socket, std::span<const asio::const_buffer>(bufs.data(), pieces.size()), total, ec);
}

}  // namespace

asio::awaitable<std::pair<boost::system::error_code, size_t>> WriteNowThenWait(asio::ip::tcp::socket& socket,
                                                                              std::span<const uint8_t> data) {
  boost::system::error_code ec;
  size_t sent = SendNow(socket, asio::buffer(data.data(), data.size()), data.size(), ec);
  if (ec || sent == data.size()) co_return std::pair{ec, sent};
  // If the socket took 600 of 1000 bytes, this sends the other 400 and the result is 1000. The
  // rest is not copied, so data must stay valid until the coroutine ends.
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(data.data() + sent, data.size() - sent),
                                             asio::as_tuple(asio::use_awaitable));
  co_return std::pair{wec, sent + n};
}

std::shared_ptr<TcpConn> TcpConn::Make(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket));
}

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      deadline_timer_(executor_) {
  boost::system::error_code ec;
  // Writes try the socket at once and must not block (reads and waits go through the event loop).
  socket_.non_blocking(true, ec);
  // The addresses are stored as text so they can still be given after the socket closes. One that
  // cannot be read stays empty and does not fail the construction.
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = FormatEndpoint(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(r);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

// Pending operations hold a shared pointer, so none is in flight here. If the TLS layer has moved
// the socket out, this close does not touch the connection.
TcpConn::~TcpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<Result<size_t>> TcpConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return vorlo::Wrapf("read: %w", vorlo::ErrClosed);
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) co_return TimeoutError();
  // An empty read would otherwise complete with 0 bytes and no error, which is reported below as
  // ErrEOF.
  if (buf.empty()) co_return size_t{0};
  read_pending_ = true;
  read_timed_out_ = false;
  ArmDeadline();
  auto self = shared_from_this();
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
  read_pending_ = false;
  // Cancelling the timer does not recall a handler already queued with success. If it was armed as
  // generation 5, the count is now 6 and it returns without cancelling the next read.
  deadline_gen_++;
  deadline_timer_.cancel();
  // Bytes that arrived win over a deadline or close that hit at the same moment; the next call
  // reports that condition.
  if (n > 0) co_return n;
  if (ec == asio::error::operation_aborted && read_timed_out_ && !closed_) co_return TimeoutError();
  if (!ec) co_return vorlo::ErrEOF;
  co_return FromAsioError(ec, "read", closed_);
}

asio::awaitable<Result<size_t>> TcpConn::Write(std::span<const uint8_t> data) {
  if (closed_) co_return vorlo::Wrapf("write: %w", vorlo::ErrClosed);
  auto self = shared_from_this();
  ++writes_waiting_;
  auto [ec, n] = co_await WriteNowThenWait(socket_, data);
  --writes_waiting_;
  if (ec) co_return FromAsioError(ec, "write", closed_);
  co_return n;
}

// Returns how many bytes were taken, possibly ending inside a piece. 0 also stands for closed,
// busy, too many pieces or a send error, so the caller falls back to an awaited write to learn
// which.
size_t TcpConn::WriteNow(std::span<const std::span<const uint8_t>> pieces) {
  if (closed_ || writes_waiting_ > 0 || pieces.size() > kMaxGatherPieces) return 0;
  size_t total = 0;
  boost::system::error_code ec;
  size_t sent = SendPiecesNow(socket_, pieces, total, ec);
  return ec ? 0 : sent;
}

asio::awaitable<Result<size_t>> TcpConn::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  if (pieces.size() > kMaxGatherPieces) co_return co_await Conn::WriteGather(pieces);
  if (closed_) co_return vorlo::Wrapf("write: %w", vorlo::ErrClosed);
  auto self = shared_from_this();
  size_t total = 0;
  boost::system::error_code ec;
  size_t sent = SendPiecesNow(socket_, pieces, total, ec);
  if (ec) co_return FromAsioError(ec, "write", closed_);
  if (sent == total) co_return total;
  // The pieces are the caller's only until we suspend: keep a copy of what is left.
  std::vector<uint8_t> rest;
  rest.reserve(total - sent);
  // With pieces of 100, 50 and 200 bytes and 120 sent, the first is skipped (skip becomes 20), the
  // second gives its last 30 bytes and the third all 200.
  size_t skip = sent;
  for (const auto& p : pieces) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    rest.insert(rest.end(), p.begin() + std::ptrdiff_t(skip), p.end());
    skip = 0;
  }
  // The socket is full: the rest waits for room (no second try now).
  ++writes_waiting_;
  auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  --writes_waiting_;
  if (wec) co_return FromAsioError(wec, "write", closed_);
  co_return sent + n;
}

asio::awaitable<Result<void>> TcpConn::WaitReadable() {
  if (closed_) co_return vorlo::Wrapf("read: %w", vorlo::ErrClosed);
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) co_return TimeoutError();
  read_pending_ = true;
  read_timed_out_ = false;
  ArmDeadline();
  auto self = shared_from_this();
  // Success takes no bytes from the socket and does not promise any: end of stream also makes it
  // readable.
  auto [ec] = co_await socket_.async_wait(
      asio::socket_base::wait_read,
      asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
  read_pending_ = false;
  deadline_gen_++;
  deadline_timer_.cancel();
  if (!ec) co_return Result<void>{};
  if (ec == asio::error::operation_aborted && read_timed_out_ && !closed_) co_return TimeoutError();
  co_return FromAsioError(ec, "read", closed_);
}

// 0 can mean that nothing has arrived or that the peer has ended its stream; nullopt means the
// socket cannot be asked.
std::optional<size_t> TcpConn::ReadableNow() {
  if (closed_) return std::nullopt;
  boost::system::error_code ec;
  size_t n = socket_.available(ec);
  if (ec) return std::nullopt;
  return n;
}

void TcpConn::Close() {
  if (closed_) return;
  // Set before the socket is touched, so that operations ended by this close resume to find it and
  // report ErrClosed, not a time-out.
  closed_ = true;
  deadline_gen_++;
  deadline_timer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void TcpConn::Abort() {
  if (closed_) return;
  boost::system::error_code ec;
  // Zero linger makes the close below send a reset and drop queued data, so it must come first.
  // There is no shutdown here because that would start an orderly end.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  closed_ = true;
  deadline_gen_++;
  deadline_timer_.cancel();
  // Pending reads and writes end first: a write blocked on a peer that never reads can otherwise
  // keep the socket open past its close (under wine it does).
  socket_.cancel(ec);
  socket_.close(ec);
}

void TcpConn::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
  // A read already waiting gets the new deadline at once; one in the past expires through the
  // timer. Otherwise the next read checks it on entry.
  if (read_pending_) ArmDeadline();
}

void TcpConn::ArmDeadline() {
  // Counted up even when no deadline follows, so removing a deadline also disarms a handler that
  // is already queued.
  uint64_t gen = ++deadline_gen_;
  deadline_timer_.cancel();
  if (!deadline_) return;
  deadline_timer_.expires_at(*deadline_);
  // A strong pointer would keep an otherwise dropped connection alive until its deadline.
  std::weak_ptr<TcpConn> weak = weak_from_this();
  deadline_timer_.async_wait([weak, gen](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->deadline_gen_ != gen || !self->read_pending_) return;
    // Set before the signal, since the aborted read uses this flag to tell a time-out from other
    // cancellations.
    self->read_timed_out_ = true;
    self->read_cancel_.emit(asio::cancellation_type::all);
  });
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex,
                                                         const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  boost::system::error_code ec;
  // Only IP literals are accepted; a host name such as "localhost" fails here, as nothing is
  // resolved.
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) return vorlo::Errorf("listen tcp %s: invalid address", address);
  unsigned long port = std::strtoul(hp->port.c_str(), nullptr, 10);
  asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  asio::ip::tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  // Address reuse has to be set before the bind to count. Each step runs only if the one before
  // succeeded, so ec keeps the first failure.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vorlo::Errorf("listen tcp %s: %s", address, ec.message());
  auto l = std::make_shared<TcpListener>(std::move(acc));
  // Read back from the socket because port 0 lets the system choose the port.
  auto local = l->acceptor_.local_endpoint(ec);
  l->port_ = local.port();
  l->addr_ = FormatEndpoint(local);
  return l;
}

asio::awaitable<Result<ConnPtr>> TcpListener::Accept() {
  auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
  // Close() ends a waiting accept, and the closed acceptor turns that into ErrClosed. The caller
  // must keep the listener alive until then.
  if (ec) co_return FromAsioError(ec, "accept", !acceptor_.is_open());
  co_return ConnPtr(TcpConn::Make(std::move(sock)));
}

void TcpListener::Close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::string TcpListener::Addr() const { return addr_; }

asio::awaitable<Result<ConnPtr>> DialTcp(asio::any_io_executor ex, std::string address) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return vorlo::Errorf("dial tcp %s: %s", address, rec.message());
  asio::ip::tcp::socket sock(ex);
  // Tries the resolved addresses in turn until one connects; if none does, the error is that of
  // the last attempt.
  auto [cec, ep] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return vorlo::Errorf("dial tcp %s: %s", address, cec.message());
  co_return ConnPtr(TcpConn::Make(std::move(sock)));
}

}  // namespace kiv
