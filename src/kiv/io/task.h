// Tasks and the groups that own them.
//
// Every background coroutine of the engine and the dev service is started through a TaskGroup:
// Spawn gives the task a name, catches whatever escapes it (one error line naming the task), and
// reports its end to the group. The owner of a group closes what its tasks wait on and then joins
// the group (Join, or RunUntilJoined for an owner that drives its own io_context), so a shutdown
// ends exactly when the work ends.
//
// A group may be used from any thread; its tasks run on its executor. The group's bookkeeping
// lives as long as its longest task, so a group may be destroyed while tasks are still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/io/queue.h"

namespace kiv::io {

namespace asio = boost::asio;

class TaskGroup {
 public:
  // Writes the one line about a task that ended by an exception. The default goes to the
  // engine's log without labels.
  using FailureReport = std::function<void(std::string_view task, std::string_view what)>;

  explicit TaskGroup(asio::any_io_executor ex, FailureReport report = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts make() (a callable returning asio::awaitable<void>) as the task `name`. `stop`, when
  // given, is what ends the task early (typically: close its connection); Stop() calls it, and a
  // task started after Stop() has it called at once. `stop` runs on the caller of Stop/Spawn.
  template <class F>
  void Spawn(std::string name, F make, std::function<void()> stop = {}) {
    auto st = st_;
    // Named locals, not a structured binding: some compilers refuse to capture a binding.
    const auto added = st->Add(std::move(name), stop);
    const uint64_t id = added.first;
    const bool stopNow = added.second;
    asio::co_spawn(st->ex, std::move(make), [st, id](std::exception_ptr e) { st->Finish(id, e); });
    if (stopNow && stop) stop();
  }

  // Tasks started and not yet ended.
  size_t Running() const;
  std::vector<std::string> RunningNames() const;
  // Calls the stop function of every running task, once each; later tasks are stopped as they
  // start.
  void Stop();
  // Completes once no task of the group is running (at once when none is). Await on the group's
  // executor.
  asio::awaitable<void> Join();

  const asio::any_io_executor& executor() const { return st_->ex; }

 private:
  struct State {
    State(asio::any_io_executor e, FailureReport r)
        : ex(std::move(e)), report(std::move(r)), ended(ex) {}
    std::pair<uint64_t, bool> Add(std::string name, std::function<void()> stop);
    void Finish(uint64_t id, std::exception_ptr e);

    asio::any_io_executor ex;
    FailureReport report;
    mutable std::mutex mu;
    struct Entry {
      std::string name;
      std::function<void()> stop;
    };
    std::map<uint64_t, Entry> running;
    uint64_t next = 1;
    bool stopping = false;
    Waiters ended;  // touched on the executor only
  };
  std::shared_ptr<State> st_;
};

// Drives `io` on the calling thread until every group in `groups` is empty or `limit` passes.
// Returns true when they all emptied. For owners of an io_context that nobody else runs.
bool RunUntilJoined(asio::io_context& io, const std::vector<const TaskGroup*>& groups,
                    std::chrono::steady_clock::duration limit);

// The text of a caught exception, for the failure line.
std::string DescribeException(std::exception_ptr e);

}  // namespace kiv::io
