// Runs a coroutine test body on a fresh io_context with a time limit.
#pragma once

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kiv::testutil {

namespace asio = boost::asio;

// body is a callable returning asio::awaitable<void>; handed to co_spawn, never invoked directly.
template <class F>
void RunCo(asio::io_context& io, F body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    io.run_one_until(until);
  }
  ASSERT_TRUE(done) << "test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace kiv::testutil

// ASSERT_* cannot be used inside a coroutine (it `return`s); these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)                      \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                    \
  }
