#include "kiv/io/reclaim.h"

#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "base/platform/platform.h"
#include "kiv/io/pool.h"

namespace kiv::io {

namespace {

struct State {
  std::mutex mu;
  uint64_t busy = 0;           // busy reports so far: a change restarts the quiet period
  bool timer_pending = false;  // at most one quiet-period timer at a time
  std::chrono::milliseconds quiet{1000};
  std::function<void()> release = [] {
    BufferPool::Default().DropIdle();
    vorlo::platform::ReleaseFreeMemory();
  };
};

State& S() {
  static State* s = new State;  // never destroyed: relays may end during shutdown
  return *s;
}

// Clears the pending mark if the timer's handler is dropped unrun (its executor went away).
struct PendingMark {
  bool handled = false;
  ~PendingMark() {
    if (handled) return;
    std::lock_guard lk(S().mu);
    S().timer_pending = false;
  }
};

// Called with the state locked.
void Arm(asio::any_io_executor ex, uint64_t busy_then, std::chrono::milliseconds quiet) {
  auto timer = std::make_shared<asio::steady_timer>(ex, quiet);
  auto mark = std::make_shared<PendingMark>();
  timer->async_wait([timer, mark, ex, busy_then](const boost::system::error_code&) {
    auto& s = S();
    std::function<void()> release;
    {
      std::lock_guard lk(s.mu);
      mark->handled = true;
      if (s.busy != busy_then) {
        // Busy again meanwhile: wait a whole quiet period after the last report.
        Arm(ex, s.busy, s.quiet);
        return;
      }
      s.timer_pending = false;
      release = s.release;
    }
    if (release) release();
  });
}

}  // namespace

void MemoryReclaimer::Busy() {
  std::lock_guard lk(S().mu);
  ++S().busy;
}

void MemoryReclaimer::Quiet(asio::any_io_executor ex) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.timer_pending) return;
  s.timer_pending = true;
  Arm(std::move(ex), s.busy, s.quiet);
}

void MemoryReclaimer::SetQuietPeriodForTest(std::chrono::milliseconds period) {
  std::lock_guard lk(S().mu);
  S().quiet = period;
}

void MemoryReclaimer::SetReleaseForTest(std::function<void()> release) {
  std::lock_guard lk(S().mu);
  S().release = std::move(release);
}

}  // namespace kiv::io
