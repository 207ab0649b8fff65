// The queue under the outbound path and the consumer queues: offers, waiting pops, placed
// items in line, close.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/queue.hpp"
#include "support/run_co.hpp"

namespace {

using namespace quvo::testing;
using quvo::rt::Queue;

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
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.try_push(42);
  });
  auto got = run_co(io, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await q.pop(); }());
  t.join();
  EXPECT_EQ(got, 42);
}

TEST(Queue, ManyOfferedTogetherQueueTheLongestPrefixThatFits) {
  asio::io_context io;
  Queue<int> q(3);
  // A waiting pop takes the first of the burst; the rest queue behind it until full.
  auto waiting = spawn(io, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await q.pop(); }());
  settle(io);  // the pop is now waiting
  std::vector<int> burst{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(q.offer_many(burst), 4u);
  wait_ready(io, waiting);
  EXPECT_EQ(*waiting.get(), 1);
  std::vector<int> rest;
  q.try_pop_many(rest, 10);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(burst[4], 5);  // what did not fit stays with the caller
  q.close();
  EXPECT_EQ(q.offer_many(burst), 0u);
}

TEST(Queue, CloseDestroysBufferedItemsAndEndsWaiters) {
  asio::io_context io;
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

TEST(Queue, ManyTakenTogetherLetPlacedItemsInAndGoBackInOrder) {
  Queue<int> q(3);
  std::uint64_t ticket = 0;
  for (int v : {1, 2, 3}) ASSERT_TRUE(q.try_push(v));
  int placed = 4;
  ASSERT_EQ(q.place(placed, ticket), Queue<int>::Placed::Waiting);
  std::vector<int> got{0};  // appended to, up to the total asked for
  q.try_pop_many(got, 3);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  q.requeue_front_many(got, 1);  // 1 and 2 go back ahead of 3 and the placed 4
  got.clear();
  q.try_pop_many(got, 100);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));

  // Given back while a pop waits: the first goes to it, the rest stay queued in order.
  asio::io_context io;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<int> back{7, 8, 9};
    q.requeue_front_many(back, 0);
  });
  auto first = run_co(io, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await q.pop(); }());
  t.join();
  EXPECT_EQ(first, 7);
  EXPECT_EQ(q.try_pop(), 8);
  EXPECT_EQ(q.try_pop(), 9);
}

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
    auto a = item(8), b = item(9), c = item(7);
    watch7 = c;
    ASSERT_EQ(q.place(a, unused), Placed::Queued);
    ASSERT_EQ(q.place(b, unused), Placed::Waiting);
    ASSERT_EQ(q.place(c, unused), Placed::Waiting);
  }
  q.close();  // drops the line too
  EXPECT_TRUE(watch7.expired());
  auto after = item(10);
  EXPECT_EQ(q.place(after, unused), Placed::Closed);
  EXPECT_TRUE(after);  // left with the caller
}

// Items weighed by their length: a queue bounded in bytes as well as in count.
}  // namespace
template <>
struct quvo::rt::QueueWeight<std::string> {
  static std::size_t of(const std::string& s) noexcept { return s.size(); }
};
namespace {

TEST(Queue, AWeightBudgetBoundsWhatIsHeldBeyondTheFirstItem) {
  Queue<std::string> q(100, 10);
  EXPECT_TRUE(q.try_push(std::string(25, 'a')));  // alone, an item heavier than the budget goes in
  EXPECT_FALSE(q.try_push("b"));                   // but nothing beside it
  EXPECT_FALSE(q.has_room(1, 1));
  EXPECT_EQ(q.try_pop()->size(), 25u);
  EXPECT_TRUE(q.has_room(2, 10));
  EXPECT_FALSE(q.has_room(2, 11));
  std::vector<std::string> burst{"1234", "5678", "90", "x"};
  EXPECT_EQ(q.offer_many(burst), 3u);  // 4 + 4 + 2 = 10; the next one does not fit
  EXPECT_EQ(q.weight(), 10u);
  std::string back = *q.try_pop();
  EXPECT_EQ(q.weight(), 6u);
  q.requeue_front(std::move(back));  // an item given back keeps its place, budget or not
  EXPECT_EQ(q.weight(), 10u);
  q.close();
  EXPECT_EQ(q.weight(), 0u);
}

// --- turns: receivers that take when they resume ---------------------------------------------

using Took = Queue<int>::Took;

// Takes one item for `turn` (0: a new receiver); the item, or -1 with `took` saying why not.
int take_one(Queue<int>& q, std::uint64_t turn, Took* took = nullptr) {
  int got = -1;
  Took t = q.take(turn, 1, [&](int&& v) { got = v; });
  if (took) *took = t;
  return got;
}

TEST(QueueTurns, OnlyTheHeadTakesAndAWokenHeadThatLeavesPassesItsTurnOn) {
  Queue<int> q(8);
  Took took;
  EXPECT_EQ(take_one(q, 0, &took), -1);
  EXPECT_EQ(took, Took::Empty);
  const auto a = q.join(), b = q.join(), c = q.join();
  int woken_a = 0, woken_b = 0, woken_c = 0;
  ASSERT_TRUE(q.wait_turn(a, [&] { ++woken_a; }));
  ASSERT_TRUE(q.wait_turn(b, [&] { ++woken_b; }));
  ASSERT_TRUE(q.wait_turn(c, [&] { ++woken_c; }));
  ASSERT_TRUE(q.try_push(1));
  ASSERT_TRUE(q.try_push(2));
  EXPECT_EQ((std::vector{woken_a, woken_b, woken_c}), (std::vector{1, 0, 0}));  // the head alone
  // Nobody overtakes the line: not a new receiver, not a later turn.
  EXPECT_EQ(take_one(q, 0, &took), -1);
  EXPECT_EQ(took, Took::NotYourTurn);
  EXPECT_EQ(take_one(q, c, &took), -1);
  EXPECT_EQ(took, Took::NotYourTurn);
  // The woken head is cancelled before it resumes: its item stays and b is woken for it.
  q.leave(a);
  EXPECT_EQ(woken_b, 1);
  EXPECT_EQ(take_one(q, b), 1);
  EXPECT_EQ(woken_c, 1);  // b's take left an item for the next head
  EXPECT_EQ(take_one(q, c), 2);
  EXPECT_EQ(take_one(q, 0), -1);  // the line is empty again and so is the queue
  ASSERT_TRUE(q.try_push(3));
  EXPECT_EQ(take_one(q, 0), 3);  // a new receiver takes at once
}

TEST(QueueTurns, ArmingWhenTheTurnHasComeKeepsNothingAndBatchesTakeAtTheHead) {
  Queue<int> q(8);
  for (int v : {1, 2, 3}) ASSERT_TRUE(q.try_push(v));
  const auto a = q.join();
  EXPECT_FALSE(q.wait_turn(a, [] { FAIL() << "armed although the turn had come"; }));
  std::vector<int> got;
  EXPECT_EQ(q.take(a, 2, [&](int&& v) { got.push_back(v); }), Took::Items);
  EXPECT_EQ(got, (std::vector{1, 2}));
  EXPECT_EQ(take_one(q, a), -1);  // a left the line when it took
  EXPECT_EQ(take_one(q, 0), 3);
}

TEST(QueueTurns, WakeAllAndCloseWakeEveryArmedTurn) {
  Queue<int> q(8);
  const auto a = q.join(), b = q.join();
  int woken = 0;
  ASSERT_TRUE(q.wait_turn(a, [&] { ++woken; }));
  ASSERT_TRUE(q.wait_turn(b, [&] { ++woken; }));
  q.wake_all();
  EXPECT_EQ(woken, 2);
  q.wake_all();  // a wake is spent once it is called
  EXPECT_EQ(woken, 2);
  ASSERT_TRUE(q.wait_turn(a, [&] { ++woken; }));
  ASSERT_TRUE(q.wait_turn(b, [&] { ++woken; }));
  q.close();
  EXPECT_EQ(woken, 4);
  Took took;
  take_one(q, a, &took);
  EXPECT_EQ(took, Took::Closed);
  EXPECT_FALSE(q.wait_turn(b, [] {}));  // nothing to wait for once closed
}

// Receivers on one thread, a producer on another, every receiver given up at random before or
// after its wake: each item still reaches a receiver once, in order.
TEST(QueueTurns, ItemsArriveOnceAndInOrderWhateverTheReceiversGiveUp) {
  constexpr int kItems = 20000;
  Queue<int> q(kItems);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      while (!q.try_push(i)) std::this_thread::yield();
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::mt19937 rnd(7);
  std::vector<int> got;
  std::vector<std::uint64_t> line;  // turns still in line, with a flag each for "woken"
  std::vector<std::shared_ptr<std::atomic<bool>>> woken;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (static_cast<int>(got.size()) < kItems && std::chrono::steady_clock::now() < deadline) {
    if (line.size() < 4) {  // a new receiver: takes at once, or joins the line and waits
      int v = take_one(q, 0);
      if (v >= 0) {
        got.push_back(v);
        continue;
      }
      auto flag = std::make_shared<std::atomic<bool>>(false);
      const auto turn = q.join();
      if (!q.wait_turn(turn, [flag] { flag->store(true); })) flag->store(true);
      line.push_back(turn);
      woken.push_back(flag);
      continue;
    }
    const std::size_t pick = rnd() % line.size();
    if (rnd() % 3 == 0) {  // given up, woken or not
      q.leave(line[pick]);
      line.erase(line.begin() + static_cast<std::ptrdiff_t>(pick));
      woken.erase(woken.begin() + static_cast<std::ptrdiff_t>(pick));
      continue;
    }
    if (!woken[pick]->load()) {
      std::this_thread::yield();
      continue;
    }
    int v = take_one(q, line[pick]);
    if (v >= 0) {
      got.push_back(v);
      line.erase(line.begin() + static_cast<std::ptrdiff_t>(pick));
      woken.erase(woken.begin() + static_cast<std::ptrdiff_t>(pick));
    } else {  // woken early (by a wake passed on) but not at the head: waits again
      woken[pick]->store(false);
      auto flag = woken[pick];
      if (!q.wait_turn(line[pick], [flag] { flag->store(true); })) flag->store(true);
    }
  }
  producer.join();
  ASSERT_EQ(static_cast<int>(got.size()), kItems);
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
