#include "kiv/mux/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "kiv/net/tcp_conn.h"

namespace kiv::mux {

using vorlo::Error;
using vorlo::Result;

namespace {
// Writer batches: up to this many bytes per underlying write, data frames of at most kMaxFrame.
// Over TLS a frame's header goes out as a small record of its own (the payload follows where its
// writer holds it), which costs a record's fixed price to seal and to open: large frames keep
// these few (crypto_bench's BM_TlsFrameSealAndOpen: 64 KiB frames cost 2-10% more per byte than
// 256 KiB ones, 16 KiB frames 12-22% more, in two runs on our VMs).
constexpr size_t kBatchSize = 256 * 1024;
constexpr size_t kMaxFrame = 256 * 1024;
// Payloads smaller than this are copied next to their header (a TLS record each would cost more
// than the copy); larger ones go to the connection where they are.
constexpr size_t kGatherCopyBelow = 4 * 1024;
// The rest of a data frame at least this large is read straight into its stream's buffer.
constexpr uint32_t kDirectFillMin = 16 * 1024;
// Reads into our buffer (for frame headers and what follows them) take about one TLS record at a
// time, so that little of a large frame comes through our buffer and most of it is read straight
// into the stream's.
constexpr size_t kFillReadMax = 16 * 1024;
constexpr size_t kReadBufSize = 2 * kFillReadMax;
}  // namespace

Config DefaultConfig() { return Config{}; }

Result<void> VerifyConfig(const Config& cfg) {
  if (cfg.accept_backlog <= 0) return Error::New("backlog must be positive");
  if (cfg.keepalive_interval <= Clock::duration::zero()) {
    return Error::New("keep-alive interval must be positive");
  }
  if (cfg.max_stream_window_size < kInitialStreamWindow) {
    return Error::New("MaxStreamWindowSize must be larger than 256KB");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Session

Result<std::shared_ptr<Session>> Session::Client(ConnPtr conn, Config cfg) {
  if (auto v = VerifyConfig(cfg); !v) return v.error();
  auto s = std::make_shared<Session>(std::move(conn), cfg, Role::kClient);
  s->Start();
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(ConnPtr conn, Config cfg) {
  if (auto v = VerifyConfig(cfg); !v) return v.error();
  auto s = std::make_shared<Session>(std::move(conn), cfg, Role::kServer);
  s->Start();
  return s;
}

Session::Session(ConnPtr conn, Config cfg, Role role)
    : conn_(std::move(conn)),
      cfg_(cfg),
      role_(role),
      executor_(conn_->GetExecutor()),
      next_stream_id_(role == Role::kClient ? 1 : 2),
      accept_ev_(executor_),
      open_ev_(executor_),
      writer_ev_(executor_),
      watchdog_ev_(executor_),
      keepalive_timer_(executor_),
      exit_timer_(executor_),
      rbuf_(kReadBufSize),
      tasks_(executor_) {}

Session::~Session() {
  if (!shutdown_) conn_->Close();
}

void Session::Start() {
  auto self = shared_from_this();
  tasks_.Spawn("mux receive", [self]() { return self->Guard(self->RecvLoop(self)); });
  tasks_.Spawn("mux writer", [self]() { return self->Guard(self->WriteLoop(self)); });
  tasks_.Spawn("mux write watchdog", [self]() { return self->Guard(self->WriteWatchdogLoop(self)); });
  if (cfg_.enable_keepalive) {
    tasks_.Spawn("mux keep-alive", [self]() { return self->Guard(self->KeepAliveLoop(self)); });
  }
}

asio::awaitable<void> Session::Guard(asio::awaitable<void> loop) {
  std::exception_ptr failure;
  try {
    co_await std::move(loop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The other loops and every stream would wait for this one for ever.
  ExitErr(vorlo::Errorf("session task failed: %s", io::DescribeException(failure)));
  std::rethrow_exception(failure);
}

void Session::Close() {
  if (shutdown_) return;
  shutdown_ = true;
  if (!shutdown_err_) shutdown_err_ = ErrSessionShutdown;
  conn_->Close();
  keepalive_timer_.cancel();
  exit_timer_.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  inflight_.clear();
  accept_queue_.clear();
  for (auto& [id, s] : streams) s->ForceClose();
  auto fail = [](std::deque<SendItem>& q) {
    for (auto& item : q) {
      if (item.wait && !item.wait->done) {
        item.wait->done = true;
        item.wait->err = ErrSessionShutdown;
        item.wait->ev.Notify();
      }
    }
    q.clear();
  };
  fail(control_q_);
  fail(data_q_);
  watchdog_ev_.Notify();
  for (auto& [id, p] : pings_) p->ev.Notify();
  pings_.clear();
  writer_ev_.Notify();
  accept_ev_.Notify();
  open_ev_.Notify();
}

void Session::ExitErr(Error err, std::optional<GoAwayCode> goaway) {
  if (shutdown_) return;
  if (exiting_) {
    // A second failure while the go-away is being flushed: end now, keeping the first error.
    Close();
    return;
  }
  shutdown_err_ = err;
  if (!goaway) {
    Close();
    return;
  }
  // Flush the go-away first; the writer closes the session once it is written, and the
  // timer bounds the wait when the connection does not take it.
  exiting_ = true;
  control_q_.push_front(SendItem{MakeHeader(kTypeGoAway, 0, 0, *goaway)});
  writer_ev_.Notify();
  exit_timer_.expires_after(cfg_.connection_write_timeout);
  std::weak_ptr<Session> weak = weak_from_this();
  exit_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->Close();
  });
}

void Session::EnqueueControl(HeaderBytes hdr, std::shared_ptr<WriteWait> wait) {
  if (shutdown_) {
    if (wait) {
      wait->done = true;
      wait->err = ErrSessionShutdown;
    }
    return;
  }
  control_q_.push_back(SendItem{hdr, false, 0, 0, {}, 0, std::move(wait)});
  writer_ev_.Notify();
}

void Session::EnqueueStreamControl(uint32_t id, HeaderBytes hdr) {
  if (shutdown_) return;
  data_q_.push_back(SendItem{hdr, false, 0, id, {}, 0, nullptr});
  writer_ev_.Notify();
}

void Session::EnqueueData(uint32_t id, uint16_t flags, std::span<const uint8_t> payload,
                          std::shared_ptr<WriteWait> wait) {
  if (shutdown_) {
    wait->done = true;
    wait->err = ErrSessionShutdown;
    return;
  }
  data_q_.push_back(SendItem{{}, true, flags, id, payload, 0, std::move(wait)});
  writer_ev_.Notify();
}

asio::awaitable<Result<void>> Session::WaitWrite(std::shared_ptr<WriteWait> w) {
  auto self = shared_from_this();
  if (!w->done) {
    w->started = Clock::now();
    // A watchdog already counting down is due no later than this write's deadline.
    if (watchdog_idle_) watchdog_ev_.Notify();
  }
  while (!w->done && !w->abandoned) co_await w->ev.Wait();
  // The watchdog gave up on it: the writer skips abandoned items, so the caller's buffer is not
  // touched again.
  if (w->abandoned) co_return ErrConnectionWriteTimeout;
  if (w->err) co_return w->err;
  co_return Result<void>();
}

asio::awaitable<void> Session::WriteWatchdogLoop(std::shared_ptr<Session> /*self*/) {
  while (!shutdown_) {
    // Everyone still waiting: queued frames and the batch being written.
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    auto check = [&](const std::shared_ptr<WriteWait>& w) {
      if (!w || w->done || w->abandoned) return;
      auto deadline = WriteDeadline(*w);
      if (deadline <= now) {
        w->abandoned = true;
        w->ev.Notify();
      } else {
        next = std::min(next, deadline);
      }
    };
    for (auto& item : control_q_) check(item.wait);
    for (auto& item : data_q_) check(item.wait);
    for (auto& w : inflight_waits_) check(w);
    watchdog_idle_ = next == Clock::time_point::max();
    if (watchdog_idle_) {
      co_await watchdog_ev_.Wait();
    } else {
      co_await watchdog_ev_.Wait(next);
    }
  }
  watchdog_idle_ = false;
}

asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session> /*self*/) {
  // A batch is a list of pieces: runs of `joined` (headers, control frames and small payloads,
  // copied) and large payloads referenced where their writers hold them (they wait until the
  // batch has been written). The connection takes the pieces in one call.
  struct Piece {
    const uint8_t* ext;  // a payload in place, or nullptr for joined[off, off + len)
    size_t off;
    size_t len;
  };
  std::vector<uint8_t> joined;
  joined.reserve(kGatherCopyBelow * 4 + kHeaderSize * 64);
  std::vector<Piece> pieces;
  std::vector<std::span<const uint8_t>> spans;
  std::vector<std::shared_ptr<WriteWait>>& completed = inflight_waits_;
  auto add_joined = [&](const uint8_t* p, size_t n) {
    if (pieces.empty() || pieces.back().ext != nullptr) pieces.push_back(Piece{nullptr, joined.size(), 0});
    joined.insert(joined.end(), p, p + n);
    pieces.back().len += n;
  };
  while (!shutdown_) {
    if (control_q_.empty() && data_q_.empty()) {
      co_await writer_ev_.Wait();
      write_progress_ = Clock::now();
      continue;
    }
    joined.clear();
    pieces.clear();
    completed.clear();
    size_t batch = 0;
    while (batch < kBatchSize) {
      if (!control_q_.empty()) {
        SendItem item = std::move(control_q_.front());
        control_q_.pop_front();
        add_joined(item.hdr.data(), item.hdr.size());
        batch += item.hdr.size();
        if (item.wait) completed.push_back(std::move(item.wait));
        continue;
      }
      if (exiting_ || data_q_.empty()) break;
      SendItem& item = data_q_.front();
      if (!item.data) {
        add_joined(item.hdr.data(), item.hdr.size());
        batch += item.hdr.size();
        data_q_.pop_front();
        continue;
      }
      if (item.wait && item.wait->abandoned) {
        data_q_.pop_front();
        continue;
      }
      size_t left = item.payload.size() - item.off;
      size_t room = std::max(kBatchSize - batch, size_t{4096});
      size_t n = std::min({left, kMaxFrame, room});
      uint8_t hdr[kHeaderSize];
      EncodeHeader(hdr, kTypeData, item.off == 0 ? item.flags : 0, item.id, uint32_t(n));
      add_joined(hdr, kHeaderSize);
      const uint8_t* p = item.payload.data() + item.off;
      if (n < kGatherCopyBelow) {
        add_joined(p, n);
      } else {
        pieces.push_back(Piece{p, 0, n});
      }
      batch += kHeaderSize + n;
      item.off += n;
      if (item.off == item.payload.size()) {
        completed.push_back(std::move(item.wait));
        data_q_.pop_front();
      } else if (data_q_.size() > 1) {
        // Round robin between streams: the rest goes to the back, and with it everything this
        // stream queued after it (a FIN must never overtake the stream's data).
        RotateFront();
      }
    }
    if (pieces.empty()) continue;
    spans.clear();
    for (const Piece& pc : pieces) {
      spans.emplace_back(pc.ext != nullptr ? pc.ext : joined.data() + pc.off, pc.len);
    }
    auto r = co_await conn_->WriteGather(spans);
    if (!r) {
      for (auto& w : completed) {
        w->done = true;
        w->err = r.error();
        w->ev.Notify();
      }
      completed.clear();
      ExitErr(r.error());
      break;
    }
    write_progress_ = Clock::now();
    for (auto& w : completed) {
      w->done = true;
      w->ev.Notify();
    }
    completed.clear();
    if (exiting_ && control_q_.empty()) {
      Close();
      break;
    }
  }
}

void Session::RotateFront() {
  uint32_t id = data_q_.front().id;
  std::deque<SendItem> same;
  same.push_back(std::move(data_q_.front()));
  data_q_.pop_front();
  for (auto it = data_q_.begin(); it != data_q_.end();) {
    if (it->id == id) {
      same.push_back(std::move(*it));
      it = data_q_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& item : same) data_q_.push_back(std::move(item));
}

asio::awaitable<void> Session::KeepAliveLoop(std::shared_ptr<Session> /*self*/) {
  while (!shutdown_) {
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    auto [ec] = co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (shutdown_) break;
    if (ec) continue;
    auto r = co_await Ping();
    if (!r && !shutdown_) {
      ExitErr(ErrKeepAliveTimeout);
      break;
    }
  }
}

asio::awaitable<Result<Clock::duration>> Session::Ping() {
  auto self = shared_from_this();
  if (shutdown_) co_return ErrSessionShutdown;
  uint32_t id = next_ping_id_++;
  auto w = std::make_shared<PingWait>(executor_);
  pings_[id] = w;
  auto start = Clock::now();
  EnqueueControl(MakeHeader(kTypePing, kFlagSYN, 0, id));
  auto deadline = start + cfg_.connection_write_timeout;
  while (!w->done) {
    if (shutdown_) co_return ErrSessionShutdown;
    bool timed_out = co_await w->ev.Wait(deadline);
    if (timed_out && !w->done) {
      pings_.erase(id);
      co_return TimeoutError();
    }
  }
  co_return Clock::now() - start;
}

asio::awaitable<Result<void>> Session::GoAway() {
  auto self = shared_from_this();
  if (shutdown_) co_return ErrSessionShutdown;
  local_goaway_ = true;
  auto w = std::make_shared<WriteWait>(executor_);
  EnqueueControl(MakeHeader(kTypeGoAway, 0, 0, kGoAwayNormal), w);
  co_return co_await WaitWrite(w);
}

asio::awaitable<Result<StreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  while (true) {
    if (shutdown_ || exiting_) co_return ErrSessionShutdown;
    if (remote_goaway_) co_return ErrRemoteGoAway;
    if (inflight_.size() < size_t(cfg_.accept_backlog)) break;
    co_await open_ev_.Wait();
  }
  uint32_t id = next_stream_id_;
  if (id < 1 || id > 0xFFFFFFFFu - 1) co_return ErrStreamsExhausted;
  next_stream_id_ += 2;
  auto stream = std::make_shared<Stream>(self, id, false);
  streams_[id] = stream;
  inflight_.insert(id);
  // SYN travels on a window update that already grants the larger window; a failure to send
  // it is the open's failure (an open in progress when the session closes fails).
  auto w = std::make_shared<WriteWait>(executor_);
  stream->SendWindowUpdate(w);
  auto sent = co_await WaitWrite(w);
  if (!sent) {
    CloseStream(id);
    co_return sent.error();
  }
  if (shutdown_) co_return ErrSessionShutdown;
  if (cfg_.stream_open_timeout > Clock::duration::zero()) {
    stream->StartOpenTimer(cfg_.stream_open_timeout);
  }
  co_return stream;
}

asio::awaitable<Result<StreamPtr>> Session::AcceptStream() {
  auto self = shared_from_this();
  while (accept_queue_.empty()) {
    if (shutdown_) co_return ErrSessionShutdown;
    co_await accept_ev_.Wait();
  }
  if (shutdown_) co_return ErrSessionShutdown;
  StreamPtr s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  // ACK with the same window grant the opener sent; queued ahead of anything written on it.
  s->SendWindowUpdate();
  co_return s;
}

void Session::EstablishStream(uint32_t id) {
  if (inflight_.erase(id) > 0) open_ev_.Notify();
}

void Session::CloseStream(uint32_t id) {
  if (inflight_.erase(id) > 0) open_ev_.Notify();
  streams_.erase(id);
}

asio::awaitable<void> Session::RecvLoop(std::shared_ptr<Session> /*self*/) {
  Error err = co_await RecvFrames();
  if (shutdown_) co_return;
  if (vorlo::Is(err, vorlo::ErrEOF) || vorlo::Is(err, vorlo::ErrClosed)) {
    ExitErr(err);
  } else if (vorlo::Is(err, ErrRemoteProtocolError) || vorlo::Is(err, ErrRemoteInternalError) ||
             vorlo::Is(err, ErrUnexpectedGoAway) || vorlo::Is(err, vorlo::ErrUnexpectedEOF)) {
    ExitErr(err);
  } else if (exiting_) {
    // A handler already chose the reaction.
  } else {
    // Conn errors end the session as they are; protocol faults tell the peer first.
    bool proto = vorlo::Is(err, ErrInvalidVersion) || vorlo::Is(err, ErrInvalidMsgType) ||
                 vorlo::Is(err, ErrDuplicateStream) || vorlo::Is(err, ErrRecvWindowExceeded) ||
                 vorlo::Is(err, ErrUnexpectedFlag);
    if (proto) {
      ExitErr(err, kGoAwayProtoErr);
    } else {
      ExitErr(err);
    }
  }
}

asio::awaitable<Result<void>> Session::Fill(size_t need) {
  if (rend_ - rpos_ >= need) co_return Result<void>();
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < need) {
    std::span<uint8_t> space(rbuf_.data() + rend_, std::min(rbuf_.size() - rend_, kFillReadMax));
    auto n = co_await conn_->ReadSome(space);
    if (!n) {
      if (vorlo::Is(n.error(), vorlo::ErrEOF) && rend_ > rpos_) co_return vorlo::ErrUnexpectedEOF;
      co_return n.error();
    }
    rend_ += *n;
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> Session::Discard(uint32_t n) {
  while (n > 0) {
    if (rend_ == rpos_) {
      auto r = co_await Fill(1);
      if (!r) co_return vorlo::Is(r.error(), vorlo::ErrEOF) ? vorlo::ErrUnexpectedEOF : r.error();
    }
    size_t take = std::min<size_t>(n, rend_ - rpos_);
    rpos_ += take;
    n -= uint32_t(take);
  }
  co_return Result<void>();
}

asio::awaitable<Error> Session::RecvFrames() {
  while (!shutdown_ && !exiting_) {
    auto f = co_await Fill(kHeaderSize);
    if (!f) co_return f.error();
    Header h = DecodeHeader(rbuf_.data() + rpos_);
    rpos_ += kHeaderSize;
    if (Error e = ValidateHeader(h)) co_return e;
    Error err;
    switch (h.type) {
      case kTypeData:
      case kTypeWindowUpdate:
        err = co_await HandleStreamMessage(h);
        break;
      case kTypePing:
        err = HandlePing(h);
        break;
      case kTypeGoAway:
        err = HandleGoAway(h);
        break;
    }
    if (err) co_return err;
  }
  co_return Error();
}

Error Session::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    EnqueueControl(MakeHeader(kTypePing, kFlagACK, 0, h.length));
    return Error();
  }
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second->done = true;
    it->second->ev.Notify();
    pings_.erase(it);
  }
  return Error();
}

Error Session::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal:
      remote_goaway_ = true;
      open_ev_.Notify();
      return Error();
    case kGoAwayProtoErr:
      return ErrRemoteProtocolError;
    case kGoAwayInternalErr:
      return ErrRemoteInternalError;
    default:
      return ErrUnexpectedGoAway;
  }
}

Error Session::IncomingStream(uint32_t id) {
  if (local_goaway_) {
    EnqueueControl(MakeHeader(kTypeWindowUpdate, kFlagRST, id, 0));
    return Error();
  }
  if (id == 0 || streams_.count(id) > 0) return ErrDuplicateStream;
  if (accept_queue_.size() >= size_t(cfg_.accept_backlog)) {
    // Backlog exceeded: refuse this stream only.
    EnqueueControl(MakeHeader(kTypeWindowUpdate, kFlagRST, id, 0));
    return Error();
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id, true);
  streams_[id] = s;
  accept_queue_.push_back(std::move(s));
  accept_ev_.Notify();
  return Error();
}

asio::awaitable<Error> Session::HandleStreamMessage(const Header& h) {
  if (h.flags & kFlagSYN) {
    if (Error e = IncomingStream(h.stream_id)) co_return e;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // Unknown or already closed stream: drain its data.
    if (h.type == kTypeData && h.length > 0) {
      auto r = co_await Discard(h.length);
      if (!r) co_return r.error();
    }
    co_return Error();
  }
  StreamPtr s = it->second;
  if (h.type == kTypeWindowUpdate) co_return s->IncrSendWindow(h);

  if (Error e = s->OnDataHeader(h)) co_return e;
  uint32_t left = h.length;
  bool appended = false;
  while (left > 0) {
    if (rend_ == rpos_) {
      // The rest of a large frame is still on its way: what arrived can be read meanwhile (and
      // a reader that runs now may grant window, counting the rest as buffered).
      s->incoming_ = left;
      if (appended) s->read_ev_.Notify();
      appended = false;
      if (left >= kDirectFillMin && !s->read_closed_) {
        // Nothing else is buffered here: the frame's rest goes from the connection straight
        // into the stream's buffer (one copy fewer than through ours).
        auto space = s->BeginFill(left);
        auto n = co_await conn_->ReadSome(space);
        s->EndFill(n ? *n : 0);
        if (!n) co_return vorlo::Is(n.error(), vorlo::ErrEOF) ? vorlo::ErrUnexpectedEOF : n.error();
        left -= uint32_t(*n);
        s->incoming_ = left;
        appended = *n > 0;
        continue;
      }
      auto r = co_await Fill(1);
      if (!r) co_return vorlo::Is(r.error(), vorlo::ErrEOF) ? vorlo::ErrUnexpectedEOF : r.error();
    }
    size_t take = std::min<size_t>(left, rend_ - rpos_);
    s->AppendData(rbuf_.data() + rpos_, take);
    appended = true;
    rpos_ += take;
    left -= uint32_t(take);
  }
  s->incoming_ = 0;
  s->DataArrived();
  co_return Error();
}

}  // namespace kiv::mux
