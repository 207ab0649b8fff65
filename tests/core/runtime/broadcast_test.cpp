// The broadcast channel of the local proxy: later values only, lag counted.
#include <gtest/gtest.h>

#include <variant>

#include "core/runtime/broadcast.hpp"

namespace {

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

}  // namespace
