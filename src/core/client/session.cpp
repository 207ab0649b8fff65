// The session loop. The reader is the only code that reads the transport and owns its buffer,
// so no wait that loses a race can take bytes with it; the writer is the only code that
// writes. Both run on the caller's strand, so dispatch and the queues see one thread at a time.
#include "core/client/session.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/dispatch.hpp"
#include "core/client/messages.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/deadlines.hpp"
#include "core/runtime/runtime.hpp"

namespace quvo::client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using transport::Transport;

// Bounds of one write of queued messages (a single larger message still goes alone).
constexpr std::size_t kMaxBatchItems = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// `t + d`, clamped so that an enormous period never wraps around.
Clock::time_point later(Clock::time_point t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  if (t.time_since_epoch() < Clock::duration::zero()) return t + d;
  if (t.time_since_epoch() > Clock::duration::max() - d) return Clock::time_point::max();
  return t + d;
}

// Closing the queue on every exit, a dropped coroutine included, tells its waiting senders.
struct QueueCloser {
  std::shared_ptr<OutboundQueue> queue;
  ~QueueCloser() { queue->close(); }
};

// What one received message means for the session: nothing (dispatched) or its end.
std::optional<SessionEnd> take(InboundBatch& batch, Result<std::optional<codec::Message>>& got) {
  if (!got) return SessionEnd{std::move(got).error()};
  if (!*got) return SessionEnd{SessionEnd::Closed{true}};
  batch.dispatch(**got);
  return std::nullopt;
}

asio::awaitable<SessionEnd> read_loop(ClientShared& shared, Transport& transport) {
  std::optional<Result<std::optional<codec::Message>>> got;
  for (;;) {
    std::optional<SessionEnd> end;
    {
      // The message just received and those that arrived with it form one batch, dispatched
      // without a suspension.
      InboundBatch batch(shared);
      if (got) {
        end = take(batch, *got);
        got.reset();  // an idle session waits holding no message
      }
      while (!end) {
        if (auto lent = transport.try_receive_view()) {
          if (!*lent) end = SessionEnd{std::move(*lent).error()};
          else batch.dispatch(**lent);
          continue;
        }
        auto buffered = transport.try_receive();
        if (!buffered) break;
        end = take(batch, *buffered);
      }
    }
    if (end) co_return std::move(*end);
    auto received = co_await transport.receive();
    got.emplace(std::move(received));
  }
}

// GCC 12 coroutine rules apply throughout this file (docs/decisions.md).

// Keep-alives that are due: marked by the schedule on a runtime thread, taken by the writer.
struct KeepAlivesDue {
  std::atomic<bool> pin{false};
  std::atomic<bool> nch{false};
};

// The keep-alive schedule, kept as one entry at a time in the runtime's deadline queue rather
// than as a timer and a task of the session's own: every idle session would hold their frames.
// The writer waits on its queue alone: a tick marks its keep-alive due and wakes an idle writer
// with an empty item; a busy writer sees the mark after its current write. A late tick is not
// caught up: the next one is a full period after it.
class KeepAliveSchedule : public std::enable_shared_from_this<KeepAliveSchedule> {
 public:
  KeepAliveSchedule(std::shared_ptr<rt::Deadlines> deadlines, std::shared_ptr<OutboundQueue> queue,
                    const SessionTimings& timings)
      : deadlines_(std::move(deadlines)), queue_(std::move(queue)), timings_(timings) {}

  void start() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    next_pin_ = every(now, timings_.pin_period);
    next_nch_ = every(now, timings_.nch_period);
    arm_locked();
  }
  // No tick is armed once this returns; one already firing marks nothing the writer still reads.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (id_) deadlines_->remove(std::exchange(id_, 0));
  }

  KeepAlivesDue due;

 private:
  static Clock::time_point every(Clock::time_point t, Clock::duration period) {
    return period > Clock::duration::zero() ? later(t, period) : Clock::time_point::max();
  }
  void arm_locked() {
    const auto next = std::min(next_pin_, next_nch_);
    if (stopped_ || next == Clock::time_point::max()) return;
    id_ = deadlines_->add(next, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }
  void tick() {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (now >= next_pin_) {
        due.pin.store(true);
        next_pin_ = every(now, timings_.pin_period);
      }
      if (now >= next_nch_) {
        due.nch.store(true);
        next_nch_ = every(now, timings_.nch_period);
      }
      arm_locked();
    }
    queue_->try_push(OutboundItem{});
  }

  const std::shared_ptr<rt::Deadlines> deadlines_;
  const std::shared_ptr<OutboundQueue> queue_;
  const SessionTimings timings_;
  std::mutex mutex_;
  rt::Deadlines::Id id_ = 0;
  bool stopped_ = false;
  Clock::time_point next_pin_;
  Clock::time_point next_nch_;
};

// Stops the keep-alive schedule on every exit, a dropped coroutine included.
struct KeepAliveStopper {
  std::shared_ptr<KeepAliveSchedule> schedule;
  ~KeepAliveStopper() { schedule->stop(); }
};

asio::awaitable<SessionEnd> write_loop(ClientShared& shared, Transport& transport, OutboundQueue& queue,
                                       KeepAlivesDue& due) {
  const std::string pin = format_raw_message(shared.settings.server_header, "pin", {"<RoundHouseKick>"});
  const std::string nch = format_raw_message(shared.settings.server_header, "nch", {"1"});
  // Grown by the first backlog and kept: an idle session holds no room for 64 items.
  std::vector<OutboundItem> batch;
  std::vector<std::string_view> views;

  for (;;) {
    if (due.pin.load() || due.nch.load()) {
      const bool is_pin = due.pin.exchange(false);
      if (!is_pin) due.nch.store(false);
      auto sent = co_await transport.send(is_pin ? pin : nch);
      if (!sent) co_return SessionEnd{std::move(sent).error()};
      shared.counters.messages_out.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    std::optional<OutboundItem> item = queue.try_pop();
    if (!item) {
      auto popped = co_await queue.pop();
      if (!popped) co_return SessionEnd{SessionEnd::Closed{false}};  // the queue was closed
      item = std::move(popped);
    }
    if (!item->text) {  // the ticker's or the reader's wake-up
      if (transport.control_pending()) {
        auto flushed = co_await transport.flush_control();
        if (!flushed) co_return SessionEnd{std::move(flushed).error()};
      }
      continue;
    }

    // Whatever else is already queued goes out in the same write: nothing waits for it, and
    // a backlog costs one system call instead of one per message.
    batch.push_back(std::move(*item));
    std::size_t bytes = batch.back().text->size();
    while (batch.size() < kMaxBatchItems && bytes < kMaxBatchBytes) {
      auto more = queue.try_pop();
      if (!more) break;
      if (!more->text) continue;
      bytes += more->text->size();
      batch.push_back(std::move(*more));
    }
    views.clear();
    for (const auto& queued : batch) views.push_back(*queued.text);

    auto sent = co_await transport.send_many(views);
    bool torn_down = false;
    if (!sent) torn_down = co_await rt::cancelled();
    if (torn_down) {
      // Torn down mid-write: the items were not written, and their senders learn that from
      // the acknowledgements being dropped unanswered.
      co_return SessionEnd{SessionEnd::Closed{false}};
    }
    if (sent) shared.counters.messages_out.fetch_add(batch.size(), std::memory_order_relaxed);
    for (auto& done : batch)
      if (done.ack) done.ack->send(sent ? SendAck() : SendAck(sent.error().message()));
    batch.clear();
    if (!sent) co_return SessionEnd{std::move(sent).error()};
  }
}

// An orderly close whose errors do not matter; bounded so that a stalled peer cannot hold up
// a stop.
asio::awaitable<void> close_quietly(Transport& transport, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(later(Clock::now(), limit));
  co_await (transport.close() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

asio::awaitable<SessionEnd> run_session(std::shared_ptr<ClientShared> shared, Transport transport,
                                        std::shared_ptr<OutboundQueue> queue, SessionTimings timings) {
  QueueCloser closer{queue};
  // A stop reaches a running session as a request on the control channel (request_shutdown
  // sends one with the flag), so the session waits on that channel alone. A stop raised before
  // the session started finds the flag set and its request dropped as stale.
  if (shared->shutdown_signal->value()) {
    co_await close_quietly(transport, timings.close_limit);
    co_return SessionEnd{SessionEnd::Closed{false}};
  }

  // A Ping is answered at once, not with the next message or keep-alive that may be a minute
  // away: the reader's queued Pong wakes an idle writer, which writes it alone. A busy
  // writer sends it ahead of its next batch anyway.
  transport.on_control_queued([q = queue.get()] { q->try_push(OutboundItem{}); });
  transport.count_into(&shared->wire);  // `shared` outlives the session and its transport

  // Keep-alives ride on the runtime's deadline queue (a session run on an executor of its own,
  // as in tests, gets a queue of its own).
  const auto ex = co_await asio::this_coro::executor;
  rt::Runtime* runtime = rt::current();
  auto keep_alives = std::make_shared<KeepAliveSchedule>(runtime ? runtime->deadlines() : rt::Deadlines::make(ex),
                                                         queue, timings);
  keep_alives->start();
  KeepAliveStopper stop_keep_alives{keep_alives};

  // One group of three rather than a chain of `||`: each `||` is a group of two with a
  // coroutine of its own, and every idle session would hold their frames. The control channel's
  // wait is an operation of the group itself, with no coroutine around it. It is bound to the
  // session's strand: a group operation without an executor completes wherever its producer
  // posts it (the system executor, for the queue), and would cancel the reader and writer from
  // another thread while they run, which can lose the cancellation and hang the session.
  auto [order, e0, read_end, e1, write_end, control_error, control_request] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_loop(*shared, transport), asio::deferred),
          asio::co_spawn(ex, write_loop(*shared, transport, *queue, keep_alives->due), asio::deferred),
          shared->control_channel.pop(asio::bind_executor(ex, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr failures[] = {e0, e1, nullptr};
  if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
  // The channel is never closed; a request's flag says whether the end counts as a failure.
  SessionEnd control_end{SessionEnd::Closed{!control_error && control_request.value_or(false)}};
  SessionEnd* ends[] = {&read_end, &write_end, &control_end};
  const bool from_reader = order[0] == 0;
  SessionEnd end = std::move(*ends[order[0]]);
  // Ends the session chose itself close in an orderly way; a server's end of stream or a
  // failed transport is only dropped.
  // The exception is a server's Close whose reply is still waiting: it is written (bounded
  // like any close), so the server sees its close answered instead of a dropped socket. A Close
  // that broke the protocol is answered too, with the code that says so.
  const bool closed = std::holds_alternative<SessionEnd::Closed>(end.how);
  if ((closed && (!from_reader || transport.control_pending())) || (from_reader && transport.close_reply_pending()))
    co_await close_quietly(transport, timings.close_limit);
  co_return end;
}

}  // namespace quvo::client
