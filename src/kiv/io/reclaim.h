// Giving memory back once the relays have gone quiet.
//
// A burst of relayed data leaves freed buffers in the allocator, which keeps them for reuse
// instead of returning them to the system: the process would stay at its peak size for hours.
// Relays report when they get busy (a relay starts, or a direction starts moving bulk data) and
// when they go quiet (a relay ends, or a direction's bulk data has drained). A quiet period after
// the last busy report, the relay buffer pool's idle buffers and the allocator's free memory go
// back to the system, once.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace kiv::io {

namespace asio = boost::asio;

class MemoryReclaimer {
 public:
  static void Busy();
  // `ex` runs the quiet-period timer.
  static void Quiet(asio::any_io_executor ex);

  // For tests: the quiet period (default one second) and what giving memory back does (default
  // platform::ReleaseFreeMemory).
  static void SetQuietPeriodForTest(std::chrono::milliseconds period);
  static void SetReleaseForTest(std::function<void()> release);
};

// A relay's lifetime: busy when made, quiet when destroyed.
class RelayActivity {
 public:
  explicit RelayActivity(asio::any_io_executor ex) : ex_(std::move(ex)) { MemoryReclaimer::Busy(); }
  ~RelayActivity() { MemoryReclaimer::Quiet(ex_); }
  RelayActivity(const RelayActivity&) = delete;
  RelayActivity& operator=(const RelayActivity&) = delete;

 private:
  asio::any_io_executor ex_;
};

}  // namespace kiv::io
