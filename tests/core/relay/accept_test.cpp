// The local endpoint's accept task: its listener lives exactly as long as the task, which a
// stop request ends as well as dropping its handle.
#include <gtest/gtest.h>

#include <optional>

#include "core/relay/accept.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::relay;
using namespace quvo::testing;

std::shared_ptr<Host> host() {
  auto h = std::make_shared<Host>();
  h->feed = make_feed();
  h->stop = rt::WatchedFlag::make(false);
  h->token = "tok-1";
  h->inject = [](codec::Message) {};
  return h;
}

// Dropping the task frees the port, and a stop request ends it alone.
TEST(AcceptTask, TheListenerClosesWhenTheTaskIsDroppedOrStopped) {
  for (const bool by_stop : {false, true}) {
    asio::io_context io;
    auto h = host();
    auto listener = relay::Listener::open(io.get_executor(), 0, "tok-1");
    ASSERT_TRUE(listener.ok());
    const auto port = listener->acceptor().local_endpoint().port();
    std::optional<AcceptTask> task(AcceptTask::start(io.get_executor(), std::move(*listener), h));
    settle(io);
    EXPECT_FALSE(connect_to(io, port));
    if (by_stop) {
      h->stop->set_if_observed(true);
      settle(io);
    } else {
      task.reset();
      settle(io);
    }
    EXPECT_EQ(connect_to(io, port), asio::error::connection_refused) << (by_stop ? "stopped" : "dropped");
    EXPECT_TRUE(relay::Listener::open(io.get_executor(), port, "tok-1").ok());
  }
}

}  // namespace
