// The queue under the outbound path and the consumer queues: offers, waiting pops, placed
// items in line, close.
#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
