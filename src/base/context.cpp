/*
 * Builds a tree of cancellation states in which a child holds its parent strongly, while the
 * parent reaches the child through a callback with a weak pointer. A cancel, a passed deadline or
 * a parent's end goes through Finish, which keeps the first error, wakes waiters and runs the
 * callbacks, ending live children in turn. One detached thread serves the deadlines, also through
 * weak pointers, so a pending deadline keeps no context alive. Each state has its own mutex,
 * released while a callback runs.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlo {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once when done
  std::shared_ptr<ContextState> parent;
  std::optional<Context::Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  // Starts at 1 because 0 means an empty registration and, in running_id, no running callback.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by Finish right now (0: none), so that releasing it can wait for it.
  uint64_t running_id = 0;
  // Lets Release see that it is called from inside the running callback, where waiting would never
  // end. A parent ending its child does this: the child's Finish releases parent_reg on the same
  // thread.
  std::thread::id running_thread;
  // Registration of this state with its parent, so a child is cancelled with its parent.
  Context::Registration parent_reg;

  void Finish(const Error& why);
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    q_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The new deadline may be earlier than the one being waited for, so the loop must look at the
    // front again.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      q_.erase(first);
      // Finish runs callbacks that may themselves set a deadline, and Add needs this lock.
      lk.unlock();
      if (auto s = weak.lock()) s->Finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> q_;
  bool started_ = false;
};

}  // namespace

void ContextState::Finish(const Error& why) {
  std::unique_lock lk(mu);
  if (err) return;
  err = why;
  cv.notify_all();
  // Callbacks run one at a time, taken out of the table as they start: a registration released
  // meanwhile either removes its callback before it runs or waits until it has returned, so a
  // callback never outlives the registration's owner.
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running_id = node.key();
    running_thread = std::this_thread::get_id();
    // A callback may query this context: the one from WithCancel calls Err, which takes the same
    // mutex.
    lk.unlock();
    node.mapped()();
    lk.lock();
    running_id = 0;
    cv.notify_all();
  }
  lk.unlock();
  // The lock must be free here: Release may wait for the parent's callback on another thread, and
  // that callback locks this state in its own Finish.
  parent_reg.Release();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    // Outlives the lock below, so destructors of the callback's captures run with the mutex free.
    std::function<void()> dropped;
    {
      std::unique_lock lk(s->mu);
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
      } else if (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) {
        const uint64_t id = id_;
        s->cv.wait(lk, [&] { return s->running_id != id; });
      }
    }
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : Context(Background()) {}

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<ContextState>();
  child->parent = state_;
  {
    std::lock_guard lk(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  auto parent_err = Err();
  if (parent_err) {
    child->err = parent_err;
    return Context(child);
  }
  // If the parent ends after the check above, OnCancel runs this callback at once, so the child
  // still ends, with the parent's error.
  child->parent_reg = Context(state_).OnCancel([weak, p = std::weak_ptr<ContextState>(state_)] {
    auto c = weak.lock();
    auto par = p.lock();
    if (c) c->Finish(par ? Context(par).Err() : ErrCanceled);
  });
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  bool sooner;
  {
    std::lock_guard lk(c.state_->mu);
    // A deadline can only move closer: under a parent due in 10 s, asking for 30 s keeps 10 s and
    // adds no timer, while 5 s replaces it.
    sooner = !c.state_->deadline || deadline < *c.state_->deadline;
    if (sooner) c.state_->deadline = deadline;
  }
  if (sooner) {
    if (Clock::now() >= deadline) {
      c.state_->Finish(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(deadline, c.state_);
    }
  }
  return c;
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithValue(const void* key, std::shared_ptr<void> value) const {
  Context c = WithCancel();
  c.state_->key = key;
  c.state_->value = std::move(value);
  return c;
}

void Context::Cancel() const {
  // The root is shared by all background contexts, so cancelling it would end every context
  // derived from it.
  if (state_ == Background().state_) return;
  state_->Finish(ErrCanceled);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

// The nearest match wins, so an inner value hides an outer one with the same key.
std::shared_ptr<void> Context::Value(const void* key) const {
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.state_ = state_;
      reg.id_ = id;
      return reg;
    }
  }
  // Already ended: the callback runs on the caller's thread before this returns, outside the lock,
  // and the registration stays empty.
  fn();
  return reg;
}

}  // namespace vorlo
