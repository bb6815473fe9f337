// yamux (protocol version 0) session over any Conn; its streams are in stream.h.
//
// A Session runs three tasks on the connection's executor: the receive loop (parses frames and
// only ever queues: it never waits on a write or on a slow reader), the writer (gathers queued
// frames into one write of the underlying connection; window updates, pings and acknowledgements
// go ahead of data) and, when enabled, the keep-alive loop. They are the tasks of the session's
// own group; each holds the session, and Close ends them all, so the session goes once they have
// ended. A task that fails by an exception ends the session too. All public calls must be made on
// that executor. Streams are Conns: ReadSome, Write, Close (full close), plus CloseWrite (half-close
// with FIN) and Reset (RST).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kiv/io/task.h"
#include "kiv/mux/frame.h"
#include "kiv/mux/stream.h"
#include "kiv/net/conn.h"

namespace kiv::mux {

struct Config {
  // Opens waiting for the peer's ACK, and inbound streams waiting for AcceptStream.
  int accept_backlog = 256;
  bool enable_keepalive = true;
  Clock::duration keepalive_interval = std::chrono::seconds(30);
  // Bound for handing a frame to the connection, and for a ping's answer.
  Clock::duration connection_write_timeout = std::chrono::seconds(10);
  uint32_t max_stream_window_size = kInitialStreamWindow;
  // An open the peer does not acknowledge in this time closes the session (0: never).
  Clock::duration stream_open_timeout = std::chrono::seconds(75);
  // A locally closed stream the peer does not close in this time is reset (0: never).
  Clock::duration stream_close_timeout = std::chrono::minutes(5);
};

Config DefaultConfig();
vorlo::Result<void> VerifyConfig(const Config& cfg);

// A frame handed to the writer that a caller waits for.
struct WriteWait {
  explicit WriteWait(const asio::any_io_executor& ex) : ev(ex) {}
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting (time-out): the frame is not sent any more
  Clock::time_point started{};  // when the caller began to wait
  vorlo::Error err;
  Event ev;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { kClient, kServer };

  // Starts the session's tasks. The session owns conn and closes it when it ends.
  static vorlo::Result<std::shared_ptr<Session>> Client(ConnPtr conn, Config cfg = DefaultConfig());
  static vorlo::Result<std::shared_ptr<Session>> Server(ConnPtr conn, Config cfg = DefaultConfig());

  Session(ConnPtr conn, Config cfg, Role role);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream. Fails at once with ErrSessionShutdown or ErrRemoteGoAway; otherwise waits
  // for a backlog slot, sends SYN (window update) and returns the stream without waiting for ACK.
  asio::awaitable<vorlo::Result<StreamPtr>> OpenStream();
  // Waits for the next inbound stream and acknowledges it.
  asio::awaitable<vorlo::Result<StreamPtr>> AcceptStream();
  // Round-trip time of one ping ("i/o timeout" when unanswered within the write time-out).
  asio::awaitable<vorlo::Result<Clock::duration>> Ping();
  // Tells the peer we accept no more streams; inbound opens are reset from now on.
  asio::awaitable<vorlo::Result<void>> GoAway();

  // Ends the session: closes the connection; every stream ends (reads see end of stream
  // after buffered data, writes fail). Idempotent.
  void Close();
  bool IsClosed() const { return shutdown_; }
  // Why the session ended: ErrSessionShutdown for Close, else the error that ended it.
  vorlo::Error CloseError() const { return shutdown_err_; }
  size_t NumStreams() const { return streams_.size(); }
  const ConnPtr& UnderlyingConn() const { return conn_; }
  asio::any_io_executor GetExecutor() const { return executor_; }
  const Config& GetConfig() const { return cfg_; }
  bool IsClient() const { return role_ == Role::kClient; }

 private:
  friend class Stream;

  struct SendItem {
    HeaderBytes hdr{};  // control frames: the whole frame
    bool data = false;
    uint16_t flags = 0;  // data frames: flags of the first frame
    uint32_t id = 0;     // data and stream-control frames: the stream
    std::span<const uint8_t> payload;
    size_t off = 0;
    std::shared_ptr<WriteWait> wait;
  };
  struct PingWait {
    explicit PingWait(const asio::any_io_executor& ex) : ev(ex) {}
    bool done = false;
    Event ev;
  };

  void Start();
  // Runs one of the loops; an exception that leaves it ends the session before it goes on to
  // the task group (which logs it).
  asio::awaitable<void> Guard(asio::awaitable<void> loop);
  asio::awaitable<void> RecvLoop(std::shared_ptr<Session> self);
  asio::awaitable<vorlo::Error> RecvFrames();
  asio::awaitable<void> WriteLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> KeepAliveLoop(std::shared_ptr<Session> self);
  // Fails the writes that have waited too long (see WaitWrite). One timer for the session, set
  // again only when it fires, rather than one per write.
  asio::awaitable<void> WriteWatchdogLoop(std::shared_ptr<Session> self);
  Clock::time_point WriteDeadline(const WriteWait& w) const {
    return std::max(w.started, write_progress_) + cfg_.connection_write_timeout;
  }

  asio::awaitable<vorlo::Result<void>> Fill(size_t need);
  asio::awaitable<vorlo::Result<void>> Discard(uint32_t n);
  asio::awaitable<vorlo::Error> HandleStreamMessage(const Header& h);
  vorlo::Error HandlePing(const Header& h);
  vorlo::Error HandleGoAway(const Header& h);
  vorlo::Error IncomingStream(uint32_t id);

  // Ends the session with err; with a go-away code, that frame is flushed first.
  void ExitErr(vorlo::Error err, std::optional<GoAwayCode> goaway = std::nullopt);

  void EnqueueControl(HeaderBytes hdr, std::shared_ptr<WriteWait> wait = nullptr);
  void EnqueueData(uint32_t id, uint16_t flags, std::span<const uint8_t> payload,
                   std::shared_ptr<WriteWait> wait);
  // FIN: queued with the stream's data and never sent ahead of it.
  void EnqueueStreamControl(uint32_t id, HeaderBytes hdr);
  // Moves the partly sent front item, and every later item of its stream, to the back.
  void RotateFront();
  // Waits until the writer has handed the item to the connection. Fails with the connection
  // write time-out once the connection has taken nothing for that long: a busy but moving
  // connection (many streams sharing a slow link) does not fail a write that waits its turn.
  asio::awaitable<vorlo::Result<void>> WaitWrite(std::shared_ptr<WriteWait> w);

  void EstablishStream(uint32_t id);
  void CloseStream(uint32_t id);

  ConnPtr conn_;
  Config cfg_;
  Role role_;
  asio::any_io_executor executor_;

  uint32_t next_stream_id_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::unordered_set<uint32_t> inflight_;
  std::deque<StreamPtr> accept_queue_;
  Event accept_ev_;
  Event open_ev_;

  // When the connection last took a batch (or the writer last found nothing to send).
  Clock::time_point write_progress_ = Clock::now();

  bool shutdown_ = false;
  bool exiting_ = false;  // a go-away is being flushed before the session ends
  vorlo::Error shutdown_err_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

  std::deque<SendItem> control_q_;
  std::deque<SendItem> data_q_;
  Event writer_ev_;
  // The waits of the batch being written.
  std::vector<std::shared_ptr<WriteWait>> inflight_waits_;
  Event watchdog_ev_;
  bool watchdog_idle_ = false;  // waiting for a first waiter, with no deadline

  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings_;
  uint32_t next_ping_id_ = 0;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer exit_timer_;

  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;

  io::TaskGroup tasks_;
};

}  // namespace kiv::mux
