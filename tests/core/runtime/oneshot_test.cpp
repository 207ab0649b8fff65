// One-shot reply channels: one value, a dropped sender, a receiver that left.
#include <gtest/gtest.h>

#include "core/runtime/oneshot.hpp"
#include "support/run_co.hpp"

namespace {

using namespace quvo::testing;

// Three separate channels cover three endings: a value sent before anyone waits is still
// delivered, a sender destroyed unsent makes the wait yield nullopt, and a receiver reset first
// makes the sender see it gone.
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
    // Once the receiver is reset, send returns false instead of delivering.
    rx.reset();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
