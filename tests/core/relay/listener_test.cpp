// The local endpoint's listener: bound on 127.0.0.1 with the port it got in its URL, refusing
// connections once closed, and a taken port reported as the system says it.
#include <gtest/gtest.h>

#include "core/relay/listener.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::testing;
using quvo::relay::Listener;

std::uint16_t port_of(const std::string& url) {
  const std::string prefix = "ws://127.0.0.1:";
  return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), url.find('/', prefix.size()))));
}

TEST(Listener, ListensUnderItsUrlUntilClosed) {
  asio::io_context io;
  auto listener = Listener::open(io.get_executor(), 0, "tok-1");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const std::string& url = listener->url();
  ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_EQ(url.substr(url.find('/', 15)), "/?token=tok-1");
  const std::uint16_t port = port_of(url);
  EXPECT_GT(port, 0);
  EXPECT_FALSE(connect_to(io, port));
  listener->close();
  EXPECT_EQ(connect_to(io, port), asio::error::connection_refused);
}

TEST(Listener, TakenPortIsAnIoError) {
  asio::io_context io;
  quvo::testing::Listener taken(io);
  auto listener = Listener::open(io.get_executor(), taken.port(), "tok");
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "I/O error: Address already in use");
}

}  // namespace
