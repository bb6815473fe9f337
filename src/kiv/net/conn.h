// Conn: the engine's byte-stream interface.
//
// TCP sockets, TLS streams, multiplexed streams and the encrypting/decrypting layers all
// implement it, so the frame codec, the relay and the proxies work on any of them.
// All operations run on the Conn's executor (the engine's io_context).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace kiv {

namespace asio = boost::asio;
using vorlo::Error;
using vorlo::Result;

class LentSink;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf (unless buf is empty) and returns the count.
  // End of stream is vorlo::ErrEOF. After Close, reads fail.
  virtual asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;

  // Writes all of data or fails; returns data.size() on success.
  virtual asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) = 0;

  // Writes the pieces in order, as one Write of their concatenation would, and returns their
  // total size. The pieces are read only before the call first suspends: a caller may reuse them
  // as soon as it regains control, even before the write completes. The default copies them into
  // one buffer; a connection that can take them in place (TLS encrypts them at once) overrides it.
  virtual asio::awaitable<Result<size_t>> WriteGather(std::span<const std::span<const uint8_t>> pieces);

  // Closes both directions. Idempotent; wakes pending reads and writes.
  virtual void Close() = 0;

  // A read pending at or started after the deadline fails with a time-out error.
  // std::nullopt removes the deadline.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  virtual asio::any_io_executor GetExecutor() const = 0;
  // Bytes a read would return at once, where the connection can tell cheaply; nullopt where it
  // cannot. The relay uses it to drop its large buffer before a read that would wait.
  virtual std::optional<size_t> ReadableNow() { return std::nullopt; }
  // Completes once a read would not wait (data is there, or the stream ended or failed), so that
  // a caller can wait for data without holding a buffer. Fails where a read would fail before
  // any data: after Close, or when the read deadline passes. The default completes at once, for
  // Conns that cannot tell (their callers then simply wait in ReadSome).
  virtual asio::awaitable<Result<void>> WaitReadable() { co_return Result<void>{}; }
  // Whether a caller that waits for data should rather wait in a read into a small buffer of its
  // own than in WaitReadable: true for a socket, where a readiness wait costs system calls that a
  // read does not (the event loop re-registers the descriptor for it).
  virtual bool PrefersSmallReadToWait() const { return false; }
  // A connection that keeps what it received in buffers of its own (a multiplexed stream) can
  // lend those bytes instead of copying them into a caller's buffer (Lends says whether it
  // does; its readers then best wait with WaitReadable and take what arrived with Lend, and read
  // only to learn how the connection ended). Lend fills `pieces` with up
  // to pieces.size() spans of buffered bytes, in order, and returns how many it filled: 0 when
  // nothing is buffered, the connection keeps no buffer, or a loan is out. The spans stay valid
  // until ConsumeLent, which must follow every Lend that filled any, with the count of bytes used
  // (the rest stays buffered); a Close meanwhile keeps them until then.
  virtual bool Lends() const { return false; }
  virtual size_t Lend(std::span<std::span<const uint8_t>> pieces) {
    (void)pieces;
    return 0;
  }
  virtual void ConsumeLent(size_t n) { (void)n; }
  // While a reader of a lending connection waits in WaitReadable, it may offer a sink (null takes
  // it back): data that arrives meanwhile is lent to the sink at once, what the sink takes counts
  // as read, and the reader is woken only for what it did not take (or for the stream's end).
  // That saves a trip through the event loop per arrival; the sink must not suspend. Not used
  // while a read deadline is set.
  virtual void SetSink(LentSink* sink) { (void)sink; }
  // Writes at once, without waiting, what the connection takes of `pieces` (in order), and
  // returns how many bytes that was: 0 where it cannot write without waiting (the default), while
  // another write of its own waits, after Close, or on a failure (which the next Write reports).
  virtual size_t WriteNow(std::span<const std::span<const uint8_t>> pieces) {
    (void)pieces;
    return 0;
  }
};

// Takes lent bytes synchronously (see Conn::SetSink); returns how many it took.
class LentSink {
 public:
  virtual size_t Take(std::span<const std::span<const uint8_t>> pieces) = 0;

 protected:
  ~LentSink() = default;
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes: ErrEOF when nothing arrived, ErrUnexpectedEOF when some did,
// ErrNoProgress when a read returns neither data nor an error (a Conn that breaks its contract).
asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf);

}  // namespace kiv
