// Host text to TLS server name: which hosts are addresses, which are DNS names, which are
// neither (the refusal's text is checked through a real connection in client_test.cpp).
#include <gtest/gtest.h>

#include "core/transport/tls/server_name.hpp"

namespace {

using quvo::transport::tls::server_name;

struct Case {
  const char* host;
  const char* name;  // nullptr: refused
  bool ip = false;
};

class ServerNames : public ::testing::TestWithParam<Case> {};

TEST_P(ServerNames, Classify) {
  const Case& c = GetParam();
  auto got = server_name(c.host);
  if (!c.name) {
    EXPECT_FALSE(got.ok()) << c.host;
    return;
  }
  ASSERT_TRUE(got.ok()) << c.host;
  EXPECT_EQ(got->text, c.name);
  EXPECT_EQ(got->ip, c.ip);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, ServerNames,
    ::testing::Values(Case{"game.example", "game.example"}, Case{"GAME.Example.", "GAME.Example"},
                      Case{"a_b.example", "a_b.example"}, Case{"localhost", "localhost"},
                      Case{"127.0.0.1", "127.0.0.1", true}, Case{"::1", "::1", true}, Case{"[::1]", "::1", true},
                      Case{"[2001:DB8::1]", "2001:db8::1", true}, Case{"[127.0.0.1]", nullptr},
                      Case{"fe80::1%eth0", nullptr}, Case{"example..com", nullptr}, Case{".example", nullptr},
                      Case{"-a.example", nullptr}, Case{"a-.example", nullptr}, Case{"1.2.3.4.5", nullptr},
                      Case{"x.123", nullptr}, Case{"sp ace.example", nullptr}, Case{"", nullptr}, Case{".", nullptr},
                      Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", nullptr}));

}  // namespace
