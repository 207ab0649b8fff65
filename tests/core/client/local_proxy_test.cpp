// The local proxy's listener: bound on 127.0.0.1 with the port it got in its URL, refusing
// connections once closed, and a taken port reported as the system says it.
#include <gtest/gtest.h>

#include "core/client/local_proxy.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::client;
using namespace quvo::testing;

std::uint16_t port_of(const std::string& url) {
  const std::string prefix = "ws://127.0.0.1:";
  return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), url.find('/', prefix.size()))));
}

TEST(LocalProxy, ListensUnderItsUrlUntilClosed) {
  asio::io_context io;
  auto proxy = LocalProxy::open(io.get_executor(), 0, "tok-1");
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  const std::string& url = proxy->url();
  ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_EQ(url.substr(url.find('/', 15)), "/?token=tok-1");
  const std::uint16_t port = port_of(url);
  EXPECT_GT(port, 0);
  EXPECT_FALSE(connect_to(io, port));
  proxy->close();
  EXPECT_EQ(connect_to(io, port), asio::error::connection_refused);
}

TEST(LocalProxy, TakenPortIsAnIoError) {
  asio::io_context io;
  Listener taken(io);
  auto proxy = LocalProxy::open(io.get_executor(), taken.port(), "tok");
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().message(), "I/O error: Address already in use");
}

}  // namespace
