// Running coroutine test code on an io_context with a time limit: a coroutine that never finishes
// fails its test instead of hanging the suite.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace testsupport {

namespace asio = boost::asio;

// Generous on purpose: sanitizer builds on a busy machine are many times slower than a plain one.
inline constexpr std::chrono::milliseconds kCoroutineLimit = std::chrono::seconds(60);

namespace detail {

template <class T>
asio::awaitable<void> Store(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(aw));
}

template <class T>
asio::awaitable<void> StoreIn(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

// Runs handlers until done() holds or the limit passes; other tasks may stay pending.
template <class Done>
bool RunUntilOrLimit(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_until(until);
  }
  return done();
}

// Starts `task` (an awaitable, or a callable returning one) and runs handlers until it ends or the
// limit passes; rethrows what escaped it. At the limit: a test failure and false. The completion
// state is shared, so a coroutine abandoned at the limit may still end later without harm.
template <class Task>
bool RunToEnd(asio::io_context& io, Task task, std::chrono::milliseconds limit) {
  struct State {
    bool done = false;
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>();
  asio::co_spawn(io, std::move(task), [st](std::exception_ptr e) {
    st->failure = e;
    st->done = true;
  });
  if (!RunUntilOrLimit(io, [&] { return st->done; }, limit)) {
    ADD_FAILURE() << "the test's coroutine did not finish within " << limit.count() << " ms";
    return false;
  }
  if (st->failure) std::rethrow_exception(st->failure);
  return true;
}

}  // namespace detail

// Runs handlers until `aw` completes and returns its value. A coroutine still running at the
// limit fails the test and throws, having no value to return. (co_spawn's own result passing
// needs a default-constructible T, which Result<T> is not.)
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = kCoroutineLimit) {
  auto out = std::make_shared<std::optional<T>>();
  if (!detail::RunToEnd(io, detail::Store(std::move(aw), out), limit)) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return std::move(**out);
}

// The same for awaitable<void>; false (and a test failure) at the limit.
inline bool RunCo(asio::io_context& io, asio::awaitable<void> aw,
                  std::chrono::milliseconds limit = kCoroutineLimit) {
  return detail::RunToEnd(io, std::move(aw), limit);
}

// The same for a test body: a callable returning asio::awaitable<void>, handed to co_spawn and
// never invoked directly, so its captures live as long as the coroutine.
template <class F>
  requires std::is_invocable_r_v<asio::awaitable<void>, F>
bool RunCo(asio::io_context& io, F body, std::chrono::milliseconds limit = kCoroutineLimit) {
  return detail::RunToEnd(io, std::move(body), limit);
}

// Runs handlers until done() holds; false (and a test failure) when it did not within the limit.
template <class Pred>
bool RunUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = kCoroutineLimit) {
  if (detail::RunUntilOrLimit(io, done, limit)) return true;
  ADD_FAILURE() << "the awaited condition did not hold within " << limit.count() << " ms";
  return false;
}

// Starts `aw` and stores its value in `out` when it completes; `out` must outlive the coroutine.
template <class T>
void Spawn(asio::io_context& io, asio::awaitable<T> aw, std::optional<T>& out) {
  asio::co_spawn(io, detail::StoreIn(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace testsupport

// ASSERT_* cannot be used inside a coroutine (it `return`s); this ends the coroutine instead.
#define CO_ASSERT_TRUE(cond)                      \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                    \
  }
