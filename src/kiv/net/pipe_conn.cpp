/*
 * Connects two in-memory ends through one shared state that holds a byte queue per direction, plus
 * a closed flag and a read deadline per end. A write appends to the peer's queue and completes
 * without suspending. A read that finds nothing sleeps on a timer, and writes, closes and deadline
 * changes cancel that timer so the read looks at the state again.
 */
#include "kiv/net/pipe_conn.h"

#include <algorithm>
#include <array>
#include <deque>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv {

const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

namespace {

using Clock = std::chrono::steady_clock;

// One direction: bytes written by one end, waiting for the other end's reads.
struct Direction {
  std::deque<uint8_t> data;
  // Points at a timer inside the suspended read's coroutine frame, so it is valid only while that
  // read waits. There is one slot, hence one pending read per end.
  asio::steady_timer* waiter = nullptr;  // the pending read of the receiving end, if any

  void Wake() {
    if (waiter != nullptr) waiter->cancel();
  }
};

struct PipeState {
  explicit PipeState(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::array<Direction, 2> toward;  // toward[i]: what end i reads
  std::array<bool, 2> closed{false, false};
  std::array<std::optional<Clock::time_point>, 2> deadline;
};

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeState> st, int side) : st_(std::move(st)), me_(side) {}
  ~PipeConn() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto st = st_;  // keep the state alive across suspension
    Direction& in = st->toward[me_];
    for (;;) {
      // The order of the checks sets the results: the end's own close beats buffered data, while
      // buffered data beats both the peer's close and an expired deadline.
      if (st->closed[me_]) co_return vorlo::ErrClosed;
      if (buf.empty()) co_return size_t{0};
      if (!in.data.empty()) {
        size_t n = std::min(buf.size(), in.data.size());
        std::copy_n(in.data.begin(), n, buf.begin());
        in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (st->closed[1 - me_]) co_return vorlo::ErrEOF;
      auto dl = st->deadline[me_];
      if (dl && Clock::now() >= *dl) co_return Error::Wrap("i/o timeout", vorlo::ErrDeadlineExceeded);

      asio::steady_timer timer(st->ex);
      if (dl) {
        timer.expires_at(*dl);
      } else {
        // Without a deadline the timer is set as far off as possible, so in practice only a cancel
        // ends the wait.
        timer.expires_at(Clock::time_point::max());
      }
      in.waiter = &timer;
      boost::system::error_code ec;
      // The error code is ignored on purpose: expiry and cancellation both just lead to another
      // pass through the checks.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (in.waiter == &timer) in.waiter = nullptr;
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (st_->closed[me_]) co_return vorlo::ErrClosed;
    if (st_->closed[1 - me_]) co_return ErrClosedPipe;
    Direction& out = st_->toward[1 - me_];
    out.data.insert(out.data.end(), data.begin(), data.end());
    // An empty write leaves the reader asleep, since it would find nothing new.
    if (!data.empty()) out.Wake();
    co_return data.size();
  }

  // Wakes both directions: this end's pending read then returns ErrClosed, and the peer's returns
  // ErrEOF. Further calls do nothing, so the destructor can call it after an explicit Close.
  void Close() override {
    if (st_->closed[me_]) return;
    st_->closed[me_] = true;
    st_->toward[0].Wake();
    st_->toward[1].Wake();
  }

  void SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    st_->deadline[me_] = deadline;
    st_->toward[me_].Wake();  // a pending read re-evaluates its deadline
  }

  std::string LocalAddr() const override { return me_ == 0 ? "pipe:0" : "pipe:1"; }
  std::string RemoteAddr() const override { return me_ == 0 ? "pipe:1" : "pipe:0"; }
  asio::any_io_executor GetExecutor() const override { return st_->ex; }

 private:
  std::shared_ptr<PipeState> st_;
  int me_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> NewPipe(asio::any_io_executor ex) {
  auto st = std::make_shared<PipeState>(std::move(ex));
  return {std::make_shared<PipeConn>(st, 0), std::make_shared<PipeConn>(st, 1)};
}

}  // namespace kiv
