#include "core/client/direct_call.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/runtime/oneshot.hpp"


namespace quvo::client {

struct DirectCall::State : std::enable_shared_from_this<DirectCall::State> {
  State(std::shared_ptr<ClientShared> s, RpcCall c, RpcCallback d, std::shared_ptr<rt::Deadlines> dl)
      : shared(std::move(s)), call(std::move(c)), done(std::move(d)), deadlines(std::move(dl)) {}

  std::shared_ptr<ClientShared> shared;
  RpcCall call;
  RpcCallback done;
  std::shared_ptr<rt::Deadlines> deadlines;
  std::atomic<rt::Deadlines::Id> deadline{0};  // 0: none armed
  std::atomic<bool> finished{false};
  WaiterTable::Receiver waiter;  // tells dispatch whether this caller still waits
  rt::OneShotReceiver<SendAck> ack_receiver;  // keeps the acknowledgement callback armed
  std::mutex waiter_mutex;  // a clear can end the call while start() still fills these in
  bool registered = false;
  std::shared_ptr<OutboundQueue> line;  // set while the text waited for room when placed
  std::uint64_t ticket = 0;
  std::chrono::steady_clock::time_point placed;  // a sync call's round trip starts here

  // The first ending wins; only its thread touches `waiter` afterwards.
  bool claim() { return !finished.exchange(true, std::memory_order_acq_rel); }

  void release_waiter(bool purge) {
    {
      std::lock_guard lock(waiter_mutex);
      if (!registered) return;
      registered = false;
      waiter.reset();
    }
    if (purge) shared->waiters.purge_closed(call.key);
  }

  void stop_timer() {
    if (auto id = deadline.exchange(0)) deadlines->remove(id);
  }

  void finish(RpcOutcome outcome, bool purge) {
    if (!claim()) return;
    release_waiter(purge);
    stop_timer();
    auto cb = std::move(done);
    cb(std::move(outcome));
  }

  void on_reply(std::optional<RpcReply> reply) {
    if (reply) {
      shared->counters.rpcs_answered.fetch_add(1, std::memory_order_relaxed);
      shared->counters.rpc_latencies.record(std::chrono::steady_clock::now() - placed);
    }
    // The table has already let go of this waiter: nothing to purge.
    finish(rpc_outcome_of(shared->settings, std::move(reply)), false);
  }

  void on_ack(std::optional<SendAck> ack) {
    if (!ack) return finish(RpcOutcome(make_error(ErrorKind::OutgoingQueueClosed)), true);
    if (*ack) return finish(RpcOutcome(make_error(ErrorKind::SendFailed, std::move(**ack))), true);
    if (!call.sync) return finish(RpcOutcome(RpcSent{}), false);
    // Written: the deadline armed when the text was placed goes on running.
  }

  // The time-out bounds the whole call, from the moment its text is placed: a server that
  // stops reading must not hold the caller past it while the text waits for room.
  void arm_deadline() {
    auto when = rpc_deadline(call.timeout);
    if (!when) return;  // waits without a deadline
    auto id = deadlines->add(*when, [self = shared_from_this()] {
      self->deadline.store(0);
      self->expire();
    });
    deadline.store(id);
    // An ending that won the race before the deadline was stored leaves it behind: take it back.
    if (finished.load(std::memory_order_acquire)) stop_timer();
  }

  void expire() {
    if (!claim()) return;
    shared->counters.rpc_timeouts.fetch_add(1, std::memory_order_relaxed);
    // A text still waiting for room is never written once its caller has been told it timed
    // out; one already in the queue goes out as any abandoned call's does.
    if (line) line->withdraw(ticket);
    release_waiter(true);
    auto cb = std::move(done);
    cb(RpcOutcome(rpc_timeout(call)));
  }
};

std::shared_ptr<DirectCall> DirectCall::start(std::shared_ptr<ClientShared> shared, RpcCall call, RpcCallback done,
                                              std::shared_ptr<rt::Deadlines> deadlines) {
  auto st = std::make_shared<State>(std::move(shared), std::move(call), std::move(done), std::move(deadlines));
  auto handle = std::make_shared<DirectCall>(st);
  ClientShared& cs = *st->shared;
  std::shared_ptr<OutboundQueue> queue;
  if (cs.connected.load(std::memory_order_acquire)) queue = cs.outbound_sender();
  if (!queue) {
    st->finish(RpcOutcome(make_error(ErrorKind::NotConnected)), false);
    return handle;
  }
  if (st->call.sync) {
    if (!cs.waiters.try_reserve(cs.settings.rpc_qsize)) {
      st->finish(RpcOutcome(make_error(ErrorKind::RpcQueueFull, std::to_string(cs.settings.rpc_qsize))), false);
      return handle;
    }
    // Registered before the text leaves, so a fast reply always finds its waiter.
    st->placed = std::chrono::steady_clock::now();
    std::weak_ptr<State> weak = st;
    std::lock_guard lock(st->waiter_mutex);
    st->waiter = cs.waiters.register_waiter(st->call.key, [weak](std::optional<RpcReply> reply) {
      if (auto s = weak.lock()) s->on_reply(std::move(reply));
    });
    st->registered = true;
  }
  std::weak_ptr<State> weak = st;
  auto ack = rt::make_oneshot<SendAck>([weak](std::optional<SendAck> a) {
    if (auto s = weak.lock()) s->on_ack(std::move(a));
  });
  st->ack_receiver = std::move(ack.second);
  OutboundItem item{st->call.message, std::move(ack.first)};
  // A full queue keeps the item in line (the caller waits for its acknowledgement), so texts
  // are written in the order of the calls however full the queue is.
  std::uint64_t ticket = 0;
  switch (queue->place(item, ticket)) {
    case OutboundQueue::Placed::Queued: break;
    case OutboundQueue::Placed::Waiting:
      st->line = std::move(queue);
      st->ticket = ticket;
      break;
    case OutboundQueue::Placed::Closed:
      st->finish(RpcOutcome(make_error(ErrorKind::OutgoingQueueClosed)), true);
      return handle;
  }
  if (st->call.sync) {
    cs.counters.rpcs_sent.fetch_add(1, std::memory_order_relaxed);
    st->arm_deadline();
  }
  return handle;
}

asio::awaitable<RpcOutcome> DirectCall::await(std::shared_ptr<ClientShared> shared, RpcCall call,
                                              std::shared_ptr<rt::Deadlines> deadlines) {
  // GCC 12 coroutine rules apply here (docs/decisions.md).
  auto channel = rt::make_oneshot<RpcOutcome>();
  auto rx = std::move(channel.second);
  auto tx = std::make_shared<rt::OneShotSender<RpcOutcome>>(std::move(channel.first));
  auto handle = start(std::move(shared), std::move(call),
                      [tx](RpcOutcome outcome) { tx->send(std::move(outcome)); }, std::move(deadlines));
  // Whatever ends the wait (the outcome, or cancellation unwinding this frame) ends the call;
  // after the outcome that is a no-op.
  struct CancelOnExit {
    std::shared_ptr<DirectCall> handle;
    ~CancelOnExit() { handle->cancel(); }
  } guard{handle};
  auto outcome = co_await rx.wait();
  // The callback runs exactly once unless the call is cancelled, which only the guard does.
  if (!outcome) co_return RpcOutcome(make_error(ErrorKind::OutgoingQueueClosed));
  co_return std::move(*outcome);
}

void DirectCall::cancel() {
  if (!s_->claim()) return;
  // A text still waiting for room is not sent: the caller gave up before it was queued.
  if (s_->line) s_->line->withdraw(s_->ticket);
  s_->release_waiter(true);
  s_->stop_timer();
  s_->done = nullptr;
}

}  // namespace quvo::client
