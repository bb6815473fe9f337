// Small coroutine synchronisation types for tasks that share one executor.
//
// Queue<T>: a bounded FIFO. Send waits while the queue is full and fails once it is closed;
// Receive waits while it is empty and, after Close, still hands out the remaining items before
// it reports the end. Signal: a one-shot flag that tasks wait on. Both are used from the
// executor they were made on; Signal::IsSet may also be polled from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace kiv::io {

namespace asio = boost::asio;
using SyncClock = std::chrono::steady_clock;

// Wakes every task waiting at the moment of Notify. Waiters re-check their condition.
class Waiters {
 public:
  explicit Waiters(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void NotifyAll() {
    for (auto& t : timers_) t->cancel();
  }

  // Returns true when the deadline passed before a notification.
  asio::awaitable<bool> Wait(std::optional<SyncClock::time_point> deadline = std::nullopt) {
    auto timer = std::make_shared<asio::steady_timer>(ex_, deadline.value_or(SyncClock::time_point::max()));
    auto it = timers_.insert(timers_.end(), timer);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    timers_.erase(it);
    co_return !ec;
  }

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
};

template <class T>
class Queue {
 public:
  enum class RecvStatus { kItem, kClosed, kTimeout };

  Queue(asio::any_io_executor ex, size_t capacity)
      : capacity_(capacity), notEmpty_(ex), notFull_(ex) {}

  // Appends v, waiting while the queue is full. Fails (dropping v) once the queue is closed.
  asio::awaitable<vorlo::Error> Send(T v) {
    while (!closed_ && items_.size() >= capacity_) co_await notFull_.Wait();
    if (closed_) co_return vorlo::Error::New("send on closed queue");
    items_.push_back(std::move(v));
    notEmpty_.NotifyAll();
    co_return vorlo::Error();
  }

  // The next item; nullopt once the queue is closed and drained.
  asio::awaitable<std::optional<T>> Receive() {
    T out;
    auto st = co_await ReceiveUntil(out, std::nullopt);
    if (st != RecvStatus::kItem) co_return std::nullopt;
    co_return std::optional<T>(std::move(out));
  }

  // As Receive, but gives up at the deadline.
  asio::awaitable<RecvStatus> ReceiveUntil(T& out, std::optional<SyncClock::time_point> deadline) {
    while (items_.empty()) {
      if (closed_) co_return RecvStatus::kClosed;
      if (deadline && SyncClock::now() >= *deadline) co_return RecvStatus::kTimeout;
      co_await notEmpty_.Wait(deadline);
    }
    out = std::move(items_.front());
    items_.pop_front();
    notFull_.NotifyAll();
    co_return RecvStatus::kItem;
  }

  // Idempotent. Wakes every waiting sender (they fail) and receiver (they drain, then end).
  void Close() {
    closed_ = true;
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
  }

  bool Closed() const { return closed_; }
  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return capacity_; }

 private:
  size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  Waiters notEmpty_;
  Waiters notFull_;
};

// One-shot signal: Set once (later calls do nothing); Wait until set; IsSet polls.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : waiters_(std::move(ex)) {}

  // Must run on the signal's executor.
  void Set() {
    if (set_.exchange(true)) return;
    waiters_.NotifyAll();
  }
  bool IsSet() const { return set_.load(); }

  asio::awaitable<void> Wait() {
    while (!set_.load()) co_await waiters_.Wait();
  }
  // True when set; false when the deadline came first.
  asio::awaitable<bool> WaitUntil(SyncClock::time_point deadline) {
    while (!set_.load()) {
      if (SyncClock::now() >= deadline) co_return false;
      co_await waiters_.Wait(deadline);
    }
    co_return true;
  }

 private:
  std::atomic<bool> set_{false};
  Waiters waiters_;
};

// A task's end-of-task signal, named for what it tells.
class Shutdown {
 public:
  explicit Shutdown(asio::any_io_executor ex) : s_(std::move(ex)) {}
  void Done() { s_.Set(); }
  asio::awaitable<void> WaitDone() { return s_.Wait(); }
  bool IsDone() const { return s_.IsSet(); }

 private:
  Signal s_;
};

}  // namespace kiv::io
