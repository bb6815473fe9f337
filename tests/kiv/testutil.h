// Helpers shared by the engine's test suites: run a coroutine to completion on an io_context.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kivtest {

namespace asio = boost::asio;

namespace detail {
template <class T>
asio::awaitable<void> Store(asio::awaitable<T> aw, std::optional<T>& out) {
  out.emplace(co_await std::move(aw));
}
}  // namespace detail

// Runs handlers until `aw` completes (other tasks may stay pending) and returns its value.
// (co_spawn's own result passing needs a default-constructible T, which Result<T> is not.)
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, detail::Store(std::move(aw), out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Starts `aw` and stores its value in `out` when it completes.
template <class T>
void Spawn(asio::io_context& io, asio::awaitable<T> aw, std::optional<T>& out) {
  asio::co_spawn(io, detail::Store(std::move(aw), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

inline void RunCo(asio::io_context& io, asio::awaitable<void> aw) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  if (failure) std::rethrow_exception(failure);
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string Str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace kivtest
