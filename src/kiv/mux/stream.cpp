#include "kiv/mux/stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "kiv/mux/session.h"
#include "kiv/net/tcp_conn.h"

namespace kiv::mux {

using vorlo::Error;
using vorlo::Result;

namespace {
// Receive buffer chunks: the first is small (most data goes straight into a waiting reader's
// buffer, and a stream that buffers a little should hold little), the rest are larger. Both sizes
// are the relay's buffer sizes or divide them, so the pool's idle buffers serve both.
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kChunk = 64 * 1024;
// Pieces lent to a sink at once (a frame of up to 256 KiB spans at most six chunks).
constexpr size_t kSinkPieces = 8;
}  // namespace

asio::awaitable<bool> Event::Wait(std::optional<Clock::time_point> deadline) {
  auto target = deadline.value_or(Clock::time_point::max());
  // Re-arming cancels other waiters; only do it when the expiry really changes.
  if (timer_.expiry() != target) timer_.expires_at(target);
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Stream::Stream(std::shared_ptr<Session> session, uint32_t id, bool inbound)
    : session_(std::move(session)),
      id_(id),
      state_(inbound ? State::kSynReceived : State::kInit),
      acked_(inbound),
      read_ev_(session_->executor_),
      write_ev_(session_->executor_) {}

Stream::~Stream() = default;

std::string Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }
asio::any_io_executor Stream::GetExecutor() const { return session_->executor_; }

uint16_t Stream::SendFlags() {
  if (state_ == State::kInit) {
    state_ = State::kSynSent;
    return kFlagSYN;
  }
  if (state_ == State::kSynReceived) {
    state_ = State::kEstablished;
    return kFlagACK;
  }
  return 0;
}

void Stream::SendWindowUpdate(std::shared_ptr<WriteWait> wait) {
  int64_t max = session_->cfg_.max_stream_window_size;
  int64_t buffered = int64_t(Buffered()) + int64_t(incoming_);
  int64_t delta = (max - buffered) - int64_t(recv_window_);
  if (delta < 0) delta = 0;
  uint16_t flags = SendFlags();
  if (delta < max / 2 && flags == 0) {
    if (wait) wait->done = true;
    return;
  }
  recv_window_ += uint32_t(delta);
  session_->EnqueueControl(MakeHeader(kTypeWindowUpdate, flags, id_, uint32_t(delta)), std::move(wait));
}

void Stream::SendClose() {
  uint16_t flags = SendFlags() | kFlagFIN;
  session_->EnqueueStreamControl(id_, MakeHeader(kTypeWindowUpdate, flags, id_, 0));
}

Error Stream::ProcessFlags(uint16_t flags) {
  bool close_stream = false;
  if (flags & kFlagACK) {
    if (state_ == State::kSynSent) state_ = State::kEstablished;
    acked_ = true;
    session_->EstablishStream(id_);
    // Only the open check ends here: a close time-out already running stays.
    CancelTimer(open_timer_);
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished:
        state_ = State::kRemoteClose;
        NotifyAll();
        break;
      case State::kLocalClose:
        state_ = State::kClosed;
        close_stream = true;
        NotifyAll();
        break;
      default:
        return ErrUnexpectedFlag;
    }
  }
  if (flags & kFlagRST) {
    state_ = State::kReset;
    close_stream = true;
    NotifyAll();
  }
  if (close_stream) {
    CancelTimer(open_timer_);
    CancelTimer(close_timer_);
    auto keep = shared_from_this();
    session_->CloseStream(id_);
  }
  return Error();
}

Error Stream::IncrSendWindow(const Header& h) {
  if (Error e = ProcessFlags(h.flags)) return e;
  send_window_ += h.length;
  write_ev_.Notify();
  return Error();
}

Error Stream::OnDataHeader(const Header& h) {
  if (Error e = ProcessFlags(h.flags)) return e;
  if (h.length == 0) return Error();
  if (h.length > recv_window_) return ErrRecvWindowExceeded;
  recv_window_ -= h.length;
  return Error();
}

void Stream::AppendData(const uint8_t* p, size_t n) {
  if (read_closed_) return;
  if (reader_waiting_ && buffered_ == 0) {
    // Straight into the waiting reader's buffer: no copy through ours.
    size_t take = std::min(n, reader_buf_.size() - reader_got_);
    std::memcpy(reader_buf_.data() + reader_got_, p, take);
    reader_got_ += take;
    p += take;
    n -= take;
    if (n == 0) return;
  }
  while (n > 0) {
    Chunk& c = TailChunk(n);
    size_t take = std::min(n, c.buf.size() - c.tail);
    std::memcpy(c.buf.span().data() + c.tail, p, take);
    c.tail += take;
    buffered_ += take;
    p += take;
    n -= take;
  }
}

Stream::Chunk& Stream::TailChunk(size_t n) {
  if (chunks_.empty() || chunks_.back().tail == chunks_.back().buf.size()) {
    size_t size = chunks_.empty() && n <= kFirstChunk ? kFirstChunk : kChunk;
    chunks_.push_back(Chunk{io::BufferPool::Default().Get(size)});
    capacity_ += size;
  }
  return chunks_.back();
}

std::span<uint8_t> Stream::BeginFill(size_t n) {
  Chunk& c = TailChunk(n);
  filling_ = true;
  return c.buf.span().subspan(c.tail, std::min(n, c.buf.size() - c.tail));
}

void Stream::EndFill(size_t got) {
  filling_ = false;
  if (release_deferred_) {
    ReleaseIfDeferred();
    return;
  }
  Chunk& c = chunks_.back();
  c.tail += got;
  buffered_ += got;
  // Nothing came (the session failed): a drained stream holds no chunk.
  if (c.head == c.tail && first_chunk_ + 1 == chunks_.size()) PopChunk();
}

void Stream::ReleaseIfDeferred() {
  if (!release_deferred_ || lent_ || filling_) return;
  release_deferred_ = false;
  ReleaseBuffer();
}

void Stream::ReleaseBuffer() {
  if (lent_ || filling_) {
    // A borrower is still writing the bytes out, or the session reading into the last chunk:
    // the chunks go once that is over.
    release_deferred_ = true;
    return;
  }
  std::vector<Chunk>().swap(chunks_);
  first_chunk_ = 0;
  buffered_ = capacity_ = 0;
}

void Stream::PopChunk() {
  Chunk& c = chunks_[first_chunk_++];
  capacity_ -= c.buf.size();
  c.buf.Release();
  if (first_chunk_ == chunks_.size()) {
    std::vector<Chunk>().swap(chunks_);
    first_chunk_ = 0;
  } else if (first_chunk_ >= 16 && first_chunk_ * 2 >= chunks_.size()) {
    // A stream that never drains: drop the read entries now and then.
    chunks_.erase(chunks_.begin(), chunks_.begin() + std::ptrdiff_t(first_chunk_));
    first_chunk_ = 0;
  }
}

size_t Stream::TakeFront(size_t n, uint8_t* out) {
  size_t got = 0;
  while (got < n && first_chunk_ < chunks_.size()) {
    Chunk& c = chunks_[first_chunk_];
    size_t take = std::min(c.tail - c.head, n - got);
    if (out != nullptr) std::memcpy(out + got, c.buf.span().data() + c.head, take);
    c.head += take;
    got += take;
    if (c.head == c.tail) {
      // The chunk the session is reading into stays (its data is still arriving).
      if (filling_ && first_chunk_ + 1 == chunks_.size()) break;
      // Read: the chunk goes back to the pool (the last one too: a drained stream holds none).
      PopChunk();
    }
  }
  buffered_ -= got;
  return got;
}

size_t Stream::Lend(std::span<std::span<const uint8_t>> pieces) {
  if (read_closed_ || lent_ || buffered_ == 0) return 0;
  size_t k = 0;
  for (size_t i = first_chunk_; i < chunks_.size() && k < pieces.size(); ++i) {
    const Chunk& c = chunks_[i];
    if (c.tail > c.head) pieces[k++] = std::span<const uint8_t>(c.buf.span().data() + c.head, c.tail - c.head);
  }
  lent_ = k > 0;
  return k;
}

void Stream::ConsumeLent(size_t n) {
  if (!lent_) return;
  lent_ = false;
  if (release_deferred_) {
    ReleaseIfDeferred();
    return;
  }
  if (TakeFront(n, nullptr) > 0 && !session_->shutdown_) SendWindowUpdate();
}

void Stream::DataArrived() {
  // Under a read deadline the reader must see what arrives (it counts as activity).
  if (sink_ != nullptr && !read_deadline_) {
    std::array<std::span<const uint8_t>, kSinkPieces> pieces;
    size_t k = Lend(pieces);
    if (k > 0) {
      size_t taken = sink_->Take(std::span<const std::span<const uint8_t>>(pieces.data(), k));
      ConsumeLent(taken);
      if (buffered_ == 0) return;  // all of it went on: the reader has nothing to do
    }
  }
  read_ev_.Notify();
}

void Stream::NotifyAll() {
  read_ev_.Notify();
  write_ev_.Notify();
}

void Stream::ForceClose() {
  state_ = State::kClosed;
  CancelTimer(open_timer_);
  CancelTimer(close_timer_);
  NotifyAll();
}

void Stream::CancelTimer(std::unique_ptr<asio::steady_timer>& t) {
  if (!t) return;
  t->cancel();
  t.reset();
}

void Stream::StartOpenTimer(Clock::duration d) {
  if (acked_) return;
  open_timer_ = std::make_unique<asio::steady_timer>(session_->executor_, d);
  std::weak_ptr<Stream> weak = weak_from_this();
  open_timer_->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->acked_) return;
    // The peer never acknowledged the open: the session is unusable, whatever we did with
    // the stream meanwhile.
    s->session_->ExitErr(vorlo::Wrapf("aborted stream open: %w", TimeoutError()));
  });
}

void Stream::StartCloseTimer(Clock::duration d) {
  close_timer_ = std::make_unique<asio::steady_timer>(session_->executor_, d);
  std::weak_ptr<Stream> weak = weak_from_this();
  close_timer_->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    if (s->state_ == State::kClosed || s->state_ == State::kReset) return;
    // Closed locally but never by the peer: reset it.
    s->state_ = State::kReset;
    s->NotifyAll();
    s->session_->EnqueueControl(MakeHeader(kTypeWindowUpdate, kFlagRST, s->id_, 0));
    s->session_->CloseStream(s->id_);
  });
}

asio::awaitable<Result<size_t>> Stream::ReadSome(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  while (true) {
    if (read_closed_) co_return ErrStreamClosed;
    if (buf.empty()) co_return size_t{0};
    if (buffered_ > 0 && !lent_) {
      size_t n = TakeFront(buf.size(), buf.data());
      if (!session_->shutdown_) SendWindowUpdate();
      co_return n;
    }
    switch (state_) {
      case State::kRemoteClose:
      case State::kClosed:
        co_return vorlo::ErrEOF;
      case State::kReset:
        co_return ErrConnectionReset;
      default:
        break;
    }
    if (read_deadline_ && Clock::now() >= *read_deadline_) co_return TimeoutError();
    reader_buf_ = buf;
    reader_got_ = 0;
    reader_waiting_ = true;
    co_await read_ev_.Wait(read_deadline_);
    size_t got = reader_got_;
    reader_waiting_ = false;
    reader_buf_ = {};
    reader_got_ = 0;
    if (got > 0) {
      if (!session_->shutdown_) SendWindowUpdate();
      co_return got;
    }
  }
}

asio::awaitable<Result<void>> Stream::WaitReadable() {
  auto self = shared_from_this();
  while (true) {
    if (read_closed_) co_return ErrStreamClosed;
    if (buffered_ > 0) co_return Result<void>{};
    switch (state_) {
      case State::kRemoteClose:
      case State::kClosed:
      case State::kReset:
        co_return Result<void>{};  // the read that follows says how the stream ended
      default:
        break;
    }
    if (read_deadline_ && Clock::now() >= *read_deadline_) co_return TimeoutError();
    co_await read_ev_.Wait(read_deadline_);
  }
}

asio::awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  size_t total = 0;
  while (total < data.size()) {
    switch (state_) {
      case State::kLocalClose:
      case State::kClosed:
        co_return session_->shutdown_ ? ErrSessionShutdown : ErrStreamClosed;
      case State::kReset:
        co_return ErrConnectionReset;
      default:
        break;
    }
    if (read_closed_) co_return ErrStreamClosed;
    if (session_->shutdown_) co_return ErrSessionShutdown;
    if (send_window_ == 0) {
      co_await write_ev_.Wait();
      continue;
    }
    size_t n = std::min<size_t>(data.size() - total, send_window_);
    uint16_t flags = SendFlags();
    send_window_ -= uint32_t(n);
    // One wait record per stream, reused from write to write (not one allocation per chunk);
    // a new one only when the last write was abandoned or another write still holds it.
    if (!write_wait_ || !write_wait_->done || write_wait_->abandoned) {
      write_wait_ = std::make_shared<WriteWait>(session_->executor_);
    }
    auto w = write_wait_;
    w->done = false;
    w->err = Error();
    session_->EnqueueData(id_, flags, data.subspan(total, n), w);
    auto r = co_await session_->WaitWrite(w);
    if (!r) co_return r.error();
    total += n;
  }
  co_return total;
}

void Stream::CloseWrite() {
  switch (state_) {
    case State::kSynSent:
    case State::kSynReceived:
    case State::kEstablished:
      state_ = State::kLocalClose;
      SendClose();
      break;
    case State::kRemoteClose:
      state_ = State::kClosed;
      SendClose();
      CancelTimer(open_timer_);
      CancelTimer(close_timer_);
      session_->CloseStream(id_);
      NotifyAll();
      return;
    default:
      return;
  }
  NotifyAll();
  if (session_->cfg_.stream_close_timeout > Clock::duration::zero() && !session_->shutdown_) {
    StartCloseTimer(session_->cfg_.stream_close_timeout);
  }
}

void Stream::Close() {
  if (read_closed_) return;
  read_closed_ = true;
  ReleaseBuffer();
  CloseWrite();
  NotifyAll();
}

void Stream::Reset() {
  if (state_ == State::kClosed || state_ == State::kReset) return;
  state_ = State::kReset;
  CancelTimer(open_timer_);
  CancelTimer(close_timer_);
  NotifyAll();
  session_->EnqueueControl(MakeHeader(kTypeWindowUpdate, kFlagRST, id_, 0));
  session_->CloseStream(id_);
}

void Stream::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  read_deadline_ = deadline;
  read_ev_.Notify();
}

}  // namespace kiv::mux
