// The RPC waiter table on its own: reservations against the limit, purging abandoned waiters
// in order, and a clear that wakes every waiting caller.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/client/waiters.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quvo;
using namespace quvo::client;

namespace {

// With a limit of 2, two reservations succeed and the third fails. Registering a waiter uses a
// reservation, so pending stays 2 until take_live removes the waiter and frees its place.
TEST(WaiterTable, ReservationsStopAtTheLimitAndComeBack) {
  WaiterTable t;
  EXPECT_TRUE(t.try_reserve(2));
  EXPECT_TRUE(t.try_reserve(2));
  EXPECT_FALSE(t.try_reserve(2));
  EXPECT_EQ(t.pending(), 2u);
  auto rx = t.register_waiter("k");
  EXPECT_TRUE(t.take_live("k"));  // a waiter taken out gives its place back
  EXPECT_TRUE(t.try_reserve(2));
  EXPECT_EQ(t.pending(), 2u);
}

TEST(WaiterTable, PurgeRemovesOnlyAbandonedWaitersOfThatKeyInOrder) {
  WaiterTable t;
  std::vector<WaiterTable::Receiver> rx;
  for (const char* key : {"k", "k", "k", "other"}) {
    ASSERT_TRUE(t.try_reserve(10));
    rx.push_back(t.register_waiter(key));
  }
  // Dropping a receiver abandons its waiter without removing it from the table.
  rx[0].reset();
  rx[3].reset();
  t.purge_closed("K");  // keys are lower-cased again
  // Only the abandoned first "k" waiter goes; the abandoned "other" waiter stays, because purge
  // touches one key.
  EXPECT_EQ(t.queued("k"), 2u);
  EXPECT_EQ(t.queued("other"), 1u);
  EXPECT_EQ(t.pending(), 3u);

  // take_live returns the oldest live waiter, which after the purge is the second one registered.
  auto next = t.take_live("k");
  ASSERT_TRUE(next);
  next->send(json::Value(1));
  EXPECT_TRUE(rx[1].try_take());
  // Only one value was sent, so the third waiter has nothing yet.
  EXPECT_FALSE(rx[2].try_take());

  rx[2].reset();
  t.purge_closed("k");
  EXPECT_EQ(t.queued("k"), 0u);
  // The last "k" waiter is purged, and only the abandoned "other" waiter is still counted.
  EXPECT_EQ(t.pending(), 1u);
}

TEST(WaiterTable, ClearWakesEveryWaiterWithAClosedChannel) {
  asio::io_context io;
  WaiterTable t;
  ASSERT_TRUE(t.try_reserve(10));
  ASSERT_TRUE(t.try_reserve(10));
  auto a = t.register_waiter("a");
  auto b = t.register_waiter("b");
  auto wait_a = asio::co_spawn(io, a.wait(), asio::use_future);
  auto wait_b = asio::co_spawn(io, b.wait(), asio::use_future);
  // Gives both coroutines time to suspend in wait before the table is cleared.
  io.run_for(20ms);
  EXPECT_EQ(wait_a.wait_for(0s), std::future_status::timeout);
  t.clear();
  // run_for left the context stopped, and restart lets it run again.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((wait_a.wait_for(0s) != std::future_status::ready || wait_b.wait_for(0s) != std::future_status::ready) &&
         std::chrono::steady_clock::now() < deadline)
    io.run_for(10ms);
  ASSERT_EQ(wait_a.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(wait_b.wait_for(0s), std::future_status::ready);
  // A cleared waiter wakes with no value instead of staying suspended.
  EXPECT_EQ(wait_a.get(), std::nullopt);
  EXPECT_EQ(wait_b.get(), std::nullopt);
  EXPECT_EQ(t.pending(), 0u);
  EXPECT_FALSE(t.take_live("a"));
}

}  // namespace
