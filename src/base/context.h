// Context: a thread-safe cancellation handle shared by every blocking operation.
//
// A Context may carry a deadline and values (for example the engine's logger). Cancelling a
// Context cancels every Context derived from it. OnCancel registers a callback that runs once,
// on the cancelling thread (or at once when the Context is already done); the returned
// registration unregisters it when destroyed (waiting for it when it is running on another thread
// at that moment), so a blocking call can be woken and then forget it safely.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vorlo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // RAII handle of an OnCancel callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Release();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };

  // A root that is never cancelled by itself.
  static Context Background();

  // Children. WithCancel gives a child that Cancel() ends on its own; WithDeadline/WithTimeout
  // end themselves at the deadline (the earlier of the parent's and their own).
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const;
  // A child carrying `value` under `key` (any unique address); Value() looks it up the chain.
  Context WithValue(const void* key, std::shared_ptr<void> value) const;

  void Cancel() const;
  bool Done() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::shared_ptr<void> Value(const void* key) const;

  // Blocks until done or until `timeout` has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  Context();  // same as Background()

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

}  // namespace vorlo
