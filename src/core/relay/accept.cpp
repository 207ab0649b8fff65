// The accept loop: a stop request and the next connection raced, accept failures (too many
// open files, say) retried after a pause instead of spinning, and the listener closed by
// whoever ends it first.
#include "core/relay/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quvo::relay {

struct AcceptTask::State {
  State(asio::any_io_executor ex, Listener l) : executor(std::move(ex)), listener(std::move(l)) {}
  asio::any_io_executor executor;
  Listener listener;
};

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr auto kRetryPause = std::chrono::milliseconds(100);

// The executor a strand runs its work on; connections get strands of their own there.
asio::any_io_executor beneath(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptTask::State> state,
                                  std::unique_ptr<rt::WatchedFlag::Observer> stop, std::shared_ptr<const Host> host,
                                  Timings timings) {
  tcp::acceptor& acceptor = state->listener.acceptor();
  const auto runtime = beneath(state->executor);
  while (!stop->value() && acceptor.is_open()) {
    // GCC 12 coroutine rules apply here (docs/decisions.md).
    const auto connection_strand = asio::make_strand(runtime);
    auto first = co_await (stop->changed() ||
                           acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) continue;  // the loop's condition reads the new value
    auto& [error, socket] = std::get<1>(first);
    if (!error) {
      // Its outcome goes nowhere: nothing about a local program is reported to Python.
      asio::co_spawn(connection_strand, serve(std::move(socket), host, timings), asio::detached);
      continue;
    }
    if (!acceptor.is_open()) break;
    asio::steady_timer pause(state->executor, kRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state->listener.close();
}

}  // namespace

AcceptTask AcceptTask::start(const asio::any_io_executor& executor, Listener listener,
                             std::shared_ptr<const Host> host, Timings timings) {
  auto state = std::make_shared<State>(executor, std::move(listener));
  // Observed from here on, so a stop request made before the task first runs is not missed.
  auto stop = host->stop->observe();
  asio::co_spawn(executor, accept_loop(state, std::move(stop), std::move(host), timings), asio::detached);
  return AcceptTask(std::move(state));
}

AcceptTask::~AcceptTask() {
  if (!state_) return;
  // Closing the listener fails the pending accept, which ends the loop.
  const auto executor = state_->executor;
  asio::dispatch(executor, [state = std::move(state_)] { state->listener.close(); });
}

}  // namespace quvo::relay
