/*
 * Keeps a table of running tasks under a mutex in state shared by the group and its tasks. Each
 * start adds an entry, and each end removes it, reports an escaped exception and wakes the
 * joiners. Stopping only calls the tasks' stop functions, so an owner still has to join, either by
 * awaiting or by driving the io_context itself.
 */
#include "kiv/io/task.h"

#include <boost/asio/post.hpp>

#include "kiv/log/log.h"

namespace kiv::io {

TaskGroup::TaskGroup(asio::any_io_executor ex, FailureReport report)
    : st_(std::make_shared<State>(std::move(ex), std::move(report))) {}

std::pair<uint64_t, bool> TaskGroup::State::Add(std::string name, std::function<void()> stop) {
  std::lock_guard lock(mu);
  uint64_t id = next++;
  running.emplace(id, Entry{std::move(name), std::move(stop)});
  // Read under the same lock as the insertion: a concurrent Stop either finds this entry or has
  // already set the flag that makes Spawn call stop itself.
  return {id, stopping};
}

std::string DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskGroup::State::Finish(uint64_t id, std::exception_ptr e) {
  std::string name;
  {
    // The name is moved out before the entry goes, so the report below can use it without holding
    // the lock.
    std::lock_guard lock(mu);
    auto it = running.find(id);
    if (it != running.end()) {
      name = std::move(it->second.name);
      running.erase(it);
    }
  }
  if (e) {
    std::string what = DescribeException(e);
    if (report) {
      report(name, what);
    } else {
      log::Errorf("task [%s] ended by an exception: %s", name, what);
    }
  }
  // Comes after the erase, since a woken Join checks the table again and would otherwise go back
  // to waiting.
  ended.NotifyAll();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running.size();
}

std::vector<std::string> TaskGroup::RunningNames() const {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  for (const auto& [id, e] : st_->running) out.push_back(e.name);
  return out;
}

void TaskGroup::Stop() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    for (auto& [id, e] : st_->running) {
      // Leaves an empty function behind, so a second Stop skips this task.
      if (e.stop) stops.push_back(std::exchange(e.stop, {}));
    }
  }
  // Called with the mutex released, because a stop function may call back into the group and the
  // mutex is not recursive.
  for (auto& s : stops) s();
}

asio::awaitable<void> TaskGroup::Join() {
  // A local reference keeps the state alive if the group is destroyed while this coroutine is
  // suspended.
  auto st = st_;
  while (true) {
    {
      std::lock_guard lock(st->mu);
      if (st->running.empty()) co_return;
    }
    co_await st->ended.Wait();
  }
}

bool RunUntilJoined(asio::io_context& io, const std::vector<const TaskGroup*>& groups,
                    std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto empty = [&] {
    for (auto* g : groups) {
      // Null entries are skipped, so an owner can list groups it never created.
      if (g && g->Running() > 0) return false;
    }
    return true;
  };
  while (!empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // An io_context that ran out of work stays stopped and would run no handlers until restarted.
    if (io.stopped()) io.restart();
    // Out of work with tasks still counted: nothing left can end them.
    if (io.run_one_until(deadline) == 0 && io.stopped()) return empty();
  }
  return true;
}

}  // namespace kiv::io
