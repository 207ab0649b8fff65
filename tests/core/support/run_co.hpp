// Test support: running coroutines on a test's own io_context with a bounded wall time, so a
// hang is a failure and never a stalled run.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quvo::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Starts `aw` on `io`; the future holds its value (results need no default constructor).
template <class T>
std::future<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> aw) {
  return asio::co_spawn(io, as_optional(std::move(aw)), asio::use_future);
}

// Drives `io` until `fut` is ready; a wait past `limit` is a failure, never a hang.
template <class F>
void wait_ready(asio::io_context& io, F& fut, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine hung");
    io.restart();
    io.run_one_for(2ms);
  }
}

// Runs `aw` on `io` until it finishes.
template <class T>
T run_co(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = 5000ms) {
  auto fut = spawn(io, std::move(aw));
  wait_ready(io, fut, limit);
  return std::move(*fut.get());
}

// Drives `io` for a while so pending work (writes, connects) makes progress.
inline void pump(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

// Runs every handler that is ready, and those they make ready, without waiting for I/O.
inline void settle(asio::io_context& io) {
  do io.restart();
  while (io.poll() > 0);
}

}  // namespace quvo::testing
