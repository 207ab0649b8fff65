// The broadcast channel of the local endpoint: later values only, lag counted.
#include <gtest/gtest.h>

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime/broadcast.hpp"
#include "support/run_co.hpp"

namespace {

// With room for 4, publishing 1 to 6 drops 1 and 2. The first receive reports Lagged with missed
// 2, then 3 to 6 arrive in order.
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

TEST(Broadcast, ManyAtOnceStopBeforeALag) {
  auto b = quvo::rt::Broadcast<int>::make(4);
  auto s = b->subscribe();
  for (int i = 1; i <= 3; ++i) b->publish(i);
  std::vector<int> got;
  // try_recv_many appends up to the given count to got and returns how many it took.
  EXPECT_EQ(s->try_recv_many(got, 2), 2u);
  EXPECT_EQ(s->try_recv_many(got, 5), 1u);
  EXPECT_EQ(s->try_recv_many(got, 5), 0u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  for (int i = 4; i <= 9; ++i) b->publish(i);  // 4 and 5 fall out
  // Six publishes into 4 slots drop 4 and 5. try_recv_many returns 0 instead of passing the gap,
  // so the Lagged entry must be taken with try_recv first.
  EXPECT_EQ(s->try_recv_many(got, 5), 0u);
  auto lag = s->try_recv();
  ASSERT_TRUE(lag && std::holds_alternative<quvo::rt::Broadcast<int>::Lagged>(*lag));
  // After the lag, 6, 7, 8 and 9 remain, so the batch returns 4.
  EXPECT_EQ(s->try_recv_many(got, 5), 4u);
  EXPECT_EQ(got.back(), 9);
}

// The publisher's lock-free check follows subscriptions as they come and go.
TEST(Broadcast, HasSubscribersFollowsSubscriptions) {
  auto b = quvo::rt::Broadcast<int>::make(4);
  EXPECT_FALSE(b->has_subscribers());
  auto s1 = b->subscribe();
  auto s2 = b->subscribe();
  EXPECT_TRUE(b->has_subscribers());
  s1.reset();
  EXPECT_TRUE(b->has_subscribers());
  s2.reset();
  EXPECT_FALSE(b->has_subscribers());
}

// Whichever completes first decides the result: 0 if the subscription becomes ready, 1 if the 20
// ms timer expires.
boost::asio::awaitable<int> ready_beats_timer(quvo::rt::Broadcast<int>::Subscription& s) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
  auto first = co_await (s.ready() || timer.async_wait(boost::asio::use_awaitable));
  co_return static_cast<int>(first.index());
}

// Waiting for a value takes none, so a wait that loses a race costs nothing.
TEST(Broadcast, ReadyTakesNothing) {
  boost::asio::io_context io;
  auto b = quvo::rt::Broadcast<int>::make(4);
  auto s = b->subscribe();
  EXPECT_EQ(quvo::testing::run_co(io, ready_beats_timer(*s)), 1);  // nothing yet: the timer wins
  b->publish(7);
  EXPECT_EQ(quvo::testing::run_co(io, ready_beats_timer(*s)), 0);
  EXPECT_EQ(quvo::testing::run_co(io, ready_beats_timer(*s)), 0);  // still there
  auto r = s->try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<int>(*r), 7);
  // After close, ready completes even though no value is waiting.
  b->close();
  EXPECT_EQ(quvo::testing::run_co(io, ready_beats_timer(*s)), 0);
}

}  // namespace
