// The runtime's vocabulary: queues, one-shots, the watched flag, broadcast and the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/loop_waker.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quvo::rt::Queue;

namespace {

// Runs a coroutine to completion on a private io_context with a bounded wall time.
template <class T>
T run_co(asio::io_context& io, asio::awaitable<T> aw) {
  // Spawning with use_future gives a completion check outside the io_context, so the loop below
  // can poll it instead of blocking in run().
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  // An io_context that ran out of work earlier stays stopped, and without restart run_for would
  // return at once without running the new coroutine.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Running in 10 ms slices lets the deadline be checked between slices, so a coroutine still
  // pending after 5 s throws instead of hanging the test binary.
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine hung");
    io.run_for(10ms);
  }
  // get also rethrows any exception the coroutine ended with.
  return fut.get();
}

}  // namespace

// With a capacity of 2 the third push is refused and leaves nothing behind, so the pops give 1, 2
// and then nullopt.
TEST(Queue, OffersFailWhenFullAndCountNothing) {
  Queue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(Queue, PopWaitsForPushFromAnotherThread) {
  asio::io_context io;
  Queue<int> q(4);
  // The delay lets the coroutine suspend in pop before the item arrives, so the wake comes from
  // another thread.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.try_push(42);
  });
  auto got = run_co(io, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await q.pop(); }());
  t.join();
  EXPECT_EQ(got, 42);
}

TEST(Queue, CloseDestroysBufferedItemsAndEndsWaiters) {
  asio::io_context io;
  // The queue holds the only reference after the move, so the weak_ptr expiring shows close
  // destroyed the buffered item; afterwards pushes fail and pop ends with nullopt instead of
  // waiting.
  Queue<std::shared_ptr<int>> q(4);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  q.try_push(std::move(item));
  q.close();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(q.try_push(std::make_shared<int>(8)));
  auto got = run_co(io, [&]() -> asio::awaitable<std::optional<std::shared_ptr<int>>> {
    co_return co_await q.pop();
  }());
  EXPECT_EQ(got, std::nullopt);
}

// Trace with capacity 2: items 1 and 2 go in, and 3, 4 and 5 wait with tickets. Withdrawing 4
// leaves 3 and 5. Popping 1 frees a slot that 3 takes from the line, so offering 6 fails and
// withdrawing t3 fails. Then 2, 3 and 5 come out, and 6 fits.
TEST(Queue, PlacedItemsKeepTheirOrderAndCanBeWithdrawnUntilTheyGoIn) {
  using Placed = Queue<std::shared_ptr<int>>::Placed;
  Queue<std::shared_ptr<int>> q(2);
  std::uint64_t t3 = 0, t4 = 0, t5 = 0, unused = 0;
  auto item = [](int v) { return std::make_shared<int>(v); };
  auto i1 = item(1), i2 = item(2), i3 = item(3), i4 = item(4), i5 = item(5);
  EXPECT_EQ(q.place(i1, unused), Placed::Queued);
  EXPECT_EQ(q.place(i2, unused), Placed::Queued);
  EXPECT_EQ(q.place(i3, t3), Placed::Waiting);
  EXPECT_EQ(q.place(i4, t4), Placed::Waiting);
  EXPECT_EQ(q.place(i5, t5), Placed::Waiting);
  std::weak_ptr<int> watch4 = i4;
  // With the caller's pointer reset, the expiry below can only come from the queue letting go of
  // the withdrawn item.
  i4.reset();
  EXPECT_TRUE(q.withdraw(t4));
  EXPECT_TRUE(watch4.expired());  // a withdrawn item is dropped at once
  EXPECT_EQ(*q.try_pop().value(), 1);
  // Room for one: the waiting line goes first, a later offer does not overtake it.
  auto late = item(6);
  EXPECT_FALSE(q.offer(late));
  EXPECT_FALSE(q.withdraw(t3));  // already in
  EXPECT_EQ(*q.try_pop().value(), 2);
  EXPECT_EQ(*q.try_pop().value(), 3);
  EXPECT_EQ(*q.try_pop().value(), 5);
  EXPECT_TRUE(q.offer(late));
  std::weak_ptr<int> watch7;
  {
    // After this scope ends only the queue can keep c alive, so watch7 shows whether close drops
    // waiting items too.
    auto a = item(8), b = item(9), c = item(7);
    watch7 = c;
    ASSERT_EQ(q.place(a, unused), Placed::Queued);
    ASSERT_EQ(q.place(b, unused), Placed::Waiting);
    ASSERT_EQ(q.place(c, unused), Placed::Waiting);
  }
  q.close();  // drops the line too
  EXPECT_TRUE(watch7.expired());
  auto after = item(10);
  // A place on a closed queue returns Closed and does not take the item.
  EXPECT_EQ(q.place(after, unused), Placed::Closed);
  EXPECT_TRUE(after);  // left with the caller
}

// Same three endings as the one-shot test: delivered value, dropped sender giving nullopt, and a
// receiver that left making send fail.
TEST(OneShot, DeliversOnceAndReportsDroppedSender) {
  asio::io_context io;
  {
    auto [tx, rx] = quvo::rt::make_oneshot<int>();
    EXPECT_TRUE(tx.receiver_alive());
    EXPECT_TRUE(tx.send(5));
    auto got = run_co(io, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.wait(); }());
    EXPECT_EQ(got, 5);
  }
  {
    auto [tx, rx] = quvo::rt::make_oneshot<int>();
    { auto dropped = std::move(tx); }
    auto got = run_co(io, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.wait(); }());
    EXPECT_EQ(got, std::nullopt);
  }
  {
    auto [tx, rx] = quvo::rt::make_oneshot<int>();
    rx.reset();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

// Setting while no observer exists is refused and leaves the value false. Once an observer exists,
// the delayed set from another thread completes changed() with true. Dropping the observer brings
// the count to zero but keeps the value.
TEST(WatchedFlag, SetOnlyWhileObservedAndObserversWake) {
  asio::io_context io;
  auto flag = quvo::rt::WatchedFlag::make();
  EXPECT_FALSE(flag->set_if_observed(true));
  EXPECT_FALSE(flag->value());
  auto obs = flag->observe();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag->set_if_observed(true);
  });
  bool v = run_co(io, obs->changed());
  t.join();
  EXPECT_TRUE(v);
  obs.reset();
  EXPECT_EQ(flag->observer_count(), 0u);
  EXPECT_TRUE(flag->value());
}

// Trace with capacity 4: 0 goes out before the subscription and is not counted. Of 1 to 6, only 3
// to 6 are still held, so the first receive reports Lagged with 2 missed (1 and 2), then yields 3
// to 6, then nothing.
TEST(Broadcast, SubscribersSeeLaterValuesAndLag) {
  auto b = quvo::rt::Broadcast<int>::make(4);
  b->publish(0);  // before anyone subscribed: never seen
  auto s = b->subscribe();
  for (int i = 1; i <= 6; ++i) b->publish(i);
  auto first = s->try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<quvo::rt::Broadcast<int>::Lagged>(*first));
  EXPECT_EQ(std::get<quvo::rt::Broadcast<int>::Lagged>(*first).missed, 2u);
  for (int want = 3; want <= 6; ++want) {
    auto r = s->try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<int>(*r), want);
  }
  EXPECT_FALSE(s->try_recv());
  EXPECT_EQ(b->subscriber_count(), 1u);
}

// The pool is capped at 2 threads with a 50 ms idle limit. Five tasks block on the gate, so no
// more than 2 threads start however many tasks wait. After the gate opens, all five run on those
// threads, and with no work left they retire.
TEST(BlockingPool, StartsThreadsOnDemandUpToCapAndRetires) {
  quvo::rt::BlockingPool pool(2, "quvo-test", 50ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    pool.submit([&, gate_f] { gate_f.wait(); ++done; });
  EXPECT_LE(pool.thread_count(), 2u);
  gate.set_value();
  // Polling 500 times at 2 ms bounds each wait to about a second instead of waiting forever.
  for (int i = 0; i < 500 && done < 5; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done, 5);
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Three completes before any read leave the eventfd counter at 1, not 3. take returns all three in
// order, and a later complete is taken alone.
TEST(LoopWaker, BatchesCompletionsBehindOneWakeup) {
  auto w = quvo::rt::LoopWaker::create();
  ASSERT_TRUE(w);
  auto waker = *w;
  for (int i = 0; i < 3; ++i) waker->complete(i, nullptr);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(waker->fd(), &count, sizeof count), (ssize_t)sizeof count);
  EXPECT_EQ(count, 1u);  // three completions, one wake-up
  auto batch = waker->take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2].ticket, 2u);
  waker->complete(9, nullptr);
  EXPECT_EQ(waker->take().size(), 1u);
}
