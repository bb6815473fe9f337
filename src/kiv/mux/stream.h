// A yamux stream: one logical connection of a Session, itself a Conn.
//
// Received data waits in the stream's buffer until read; writes are handed to the session's writer
// as data frames within the send window. The stream keeps two timers of its own: the open
// time-out (the peer must acknowledge the open) and the close time-out (the peer must close
// after we did). All calls must be made on the session's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kiv/io/pool.h"
#include "kiv/mux/frame.h"
#include "kiv/net/conn.h"

namespace kiv::mux {

using Clock = std::chrono::steady_clock;

// An event that coroutines wait on (optionally until a deadline) and that Notify wakes.
// Waiters always re-check their condition, so spurious wake-ups are harmless.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  // True when the deadline passed (rather than a notification).
  asio::awaitable<bool> Wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  asio::steady_timer timer_;
};

class Session;
struct WriteWait;
class Stream;
using StreamPtr = std::shared_ptr<Stream>;

class Stream : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, uint32_t id, bool inbound);
  ~Stream() override;

  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> data) override;
  // Full close: sends FIN (if not sent yet) and ends local reads and writes.
  void Close() override;
  // Half-close: sends FIN; reads go on until the peer's FIN.
  void CloseWrite();
  // Abortive close: sends RST.
  void Reset();
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor GetExecutor() const override;
  std::optional<size_t> ReadableNow() override { return Buffered(); }
  // Until data is buffered, or the stream ends (FIN, RST, session end), or the read deadline.
  asio::awaitable<vorlo::Result<void>> WaitReadable() override;
  // Lends the buffered chunks (read without a copy); ConsumeLent counts them read, and grants
  // the peer window as a read does.
  bool Lends() const override { return true; }
  size_t Lend(std::span<std::span<const uint8_t>> pieces) override;
  void ConsumeLent(size_t n) override;
  void SetSink(LentSink* sink) override { sink_ = sink; }

  uint32_t StreamID() const { return id_; }
  // Received bytes waiting to be read, and the memory held for them.
  size_t Buffered() const { return buffered_; }
  size_t BufferCapacity() const { return capacity_; }
  uint32_t SendWindow() const { return send_window_; }
  // The peer sent FIN or RST, or the session ended.
  bool PeerClosed() const {
    return state_ == State::kRemoteClose || state_ == State::kClosed || state_ == State::kReset;
  }

 private:
  friend class Session;
  enum class State { kInit, kSynSent, kSynReceived, kEstablished, kLocalClose, kRemoteClose,
                     kClosed, kReset };

  uint16_t SendFlags();
  // With wait, the caller can wait for the frame to be written.
  void SendWindowUpdate(std::shared_ptr<WriteWait> wait = nullptr);
  void SendClose();
  vorlo::Error ProcessFlags(uint16_t flags);
  vorlo::Error IncrSendWindow(const Header& h);
  vorlo::Error OnDataHeader(const Header& h);
  // Hands received bytes to a waiting reader, or buffers them.
  void AppendData(const uint8_t* p, size_t n);
  // A data frame has arrived whole: its bytes go to the sink if one is offered, and the reader
  // is woken for whatever is left.
  void DataArrived();
  // Lets the session read the rest of a large frame straight into the buffer: room for up to n
  // bytes at its end (the last chunk's free space, or a new chunk), which stays put until EndFill
  // counts what arrived there. Nothing else is appended meanwhile.
  std::span<uint8_t> BeginFill(size_t n);
  void EndFill(size_t got);
  // Frees the chunks deferred by a Close during a loan or a fill, once both are over.
  void ReleaseIfDeferred();
  void ReleaseBuffer();
  void ForceClose();
  void NotifyAll();
  void StartOpenTimer(Clock::duration d);
  void StartCloseTimer(Clock::duration d);
  static void CancelTimer(std::unique_ptr<asio::steady_timer>& t);

  std::shared_ptr<Session> session_;
  uint32_t id_;
  State state_;
  bool read_closed_ = false;  // full local Close: buffered and later data are dropped
  uint32_t recv_window_ = kInitialStreamWindow;
  // Bytes of the data frame being received that have not reached the stream yet: already taken
  // off recv_window_, so a window update must count them as buffered.
  uint32_t incoming_ = 0;
  uint32_t send_window_ = kInitialStreamWindow;
  bool acked_ = false;          // the peer acknowledged the stream (ACK or its own SYN)
  // Received bytes not yet read, in pooled chunks (a small first one, then larger ones): the
  // buffer grows without moving what it holds, and each chunk goes back to the pool as soon as it
  // has been read, so a drained stream holds none.
  struct Chunk {
    io::PooledBuffer buf;
    size_t head = 0, tail = 0;  // unread bytes: buf[head, tail)
  };
  // chunks_[first_chunk_, end) are unread. A vector rather than a deque: an empty deque still
  // holds an allocated block of about 600 bytes, for every stream.
  std::vector<Chunk> chunks_;
  size_t first_chunk_ = 0;
  size_t buffered_ = 0, capacity_ = 0;
  void PopChunk();
  // The last chunk if it has room, else a new one sized for n more bytes.
  Chunk& TailChunk(size_t n);
  // Takes up to n buffered bytes off the front, copying them to `out` unless it is null; returns
  // how many.
  size_t TakeFront(size_t n, uint8_t* out);
  bool lent_ = false;     // a Lend is out: the lent bytes must stay where they are
  bool filling_ = false;  // the session reads into the last chunk: it must stay where it is
  bool release_deferred_ = false;  // closed during a loan or a fill: free the chunks after it
  // A reader waiting in ReadSome: received data goes straight into its buffer.
  std::span<uint8_t> reader_buf_;
  size_t reader_got_ = 0;
  bool reader_waiting_ = false;
  LentSink* sink_ = nullptr;  // offered by a reader waiting in WaitReadable
  std::optional<Clock::time_point> read_deadline_;
  Event read_ev_;
  Event write_ev_;
  std::shared_ptr<WriteWait> write_wait_;
  std::unique_ptr<asio::steady_timer> open_timer_;   // the peer must acknowledge in time
  std::unique_ptr<asio::steady_timer> close_timer_;  // the peer must close after our close
};

}  // namespace kiv::mux
