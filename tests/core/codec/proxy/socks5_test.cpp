// The SOCKS5 codec: the requests' exact bytes and their refusals, and every reply the proxy
// may send, each cut at every point.
#include <gtest/gtest.h>

#include "codec/proxy/codec_check.hpp"
#include "core/codec/proxy/socks5.hpp"

namespace {

using namespace quvo::codec::proxy;
using namespace quvo::testing;
namespace socks5 = quvo::codec::proxy::socks5;


TEST(Socks5Requests, Greeting) {
  EXPECT_EQ(str(socks5::greeting(false)), S({5, 1, 0}));
  EXPECT_EQ(str(socks5::greeting(true)), S({5, 2, 0, 2}));
}

TEST(Socks5Requests, PasswordAuthentication) {
  auto ok = socks5::password_request("user", "pw");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(str(*ok), S({1, 4}) + "user" + S({2}) + "pw");
  EXPECT_TRUE(socks5::password_request(std::string(255, 'u'), std::string(255, 'p')).ok());
  const std::string user = "Invalid auth values: username length should between 1 to 255";
  const std::string pass = "Invalid auth values: password length should between 1 to 255";
  EXPECT_EQ(socks5::password_request("", "pw").error(), user);
  EXPECT_EQ(socks5::password_request(std::string(256, 'u'), "pw").error(), user);
  EXPECT_EQ(socks5::password_request("user", "").error(), pass);
  EXPECT_EQ(socks5::password_request("user", std::string(256, 'p')).error(), pass);
}

TEST(Socks5Requests, ConnectSendsAddressesAsAddressesAndNamesForTheProxyToResolve) {
  EXPECT_EQ(str(*socks5::connect_request("127.0.0.1", 443)), S({5, 1, 0, 1, 127, 0, 0, 1, 1, 187}));
  EXPECT_EQ(str(*socks5::connect_request("::1", 2001)),
            S({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 209}));
  EXPECT_EQ(str(*socks5::connect_request("game.example", 80)), S({5, 1, 0, 3, 12}) + "game.example" + S({0, 80}));
  std::string longest(255, 'a');
  EXPECT_EQ(str(*socks5::connect_request(longest, 1)), S({5, 1, 0, 3, 255}) + longest + S({0, 1}));
  EXPECT_EQ(socks5::connect_request(std::string(256, 'a'), 1).error(),
            "Target address is invalid: host name longer than 255 bytes");
  EXPECT_EQ(socks5::connect_request("", 1).error(), "Target address is invalid: empty host name");
}

struct ReplyCase {
  std::string bytes;
  std::string verdict;
  bool have_password = false;
};

class MethodReplies : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(MethodReplies, EveryCut) {
  const auto& c = GetParam();
  check_every_cut([&](ByteView b) { return socks5::parse_method_reply(b, c.have_password); }, c.bytes, c.verdict);
}
INSTANTIATE_TEST_SUITE_P(Proxy, MethodReplies,
                         ::testing::Values(ReplyCase{S({5, 0}), "done 2"}, ReplyCase{S({5, 0}), "done 2", true},
                                           ReplyCase{S({5, 2}), "done 2 value 2", true},
                                           ReplyCase{S({5, 2}), "failed: Authorization required"},
                                           ReplyCase{S({5, 0xFF}), "failed: No acceptable auth methods", true},
                                           ReplyCase{S({5, 1}), "failed: Unknown auth method", true},
                                           ReplyCase{S({5, 3}), "failed: Unknown auth method"},
                                           ReplyCase{S({4, 0}), "failed: Invalid response version"},
                                           ReplyCase{"HTTP/1.1 400", "failed: Invalid response version"}));

class PasswordReplies : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(PasswordReplies, EveryCut) { check_every_cut(socks5::parse_password_reply, GetParam().bytes, GetParam().verdict); }
INSTANTIATE_TEST_SUITE_P(Proxy, PasswordReplies,
                         ::testing::Values(ReplyCase{S({1, 0}), "done 2"},
                                           ReplyCase{S({1, 1}), "failed: Password auth failure, code: 1"},
                                           ReplyCase{S({1, 255}), "failed: Password auth failure, code: 255"},
                                           ReplyCase{S({5, 0}), "failed: Invalid response version"}));

class ConnectReplies : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(ConnectReplies, EveryCut) { check_every_cut(socks5::parse_connect_reply, GetParam().bytes, GetParam().verdict); }

// A reply with code `rep` and an IPv4 bound address.
std::string reply(int rep) { return S({5, rep, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}); }

INSTANTIATE_TEST_SUITE_P(
    Proxy, ConnectReplies,
    ::testing::Values(ReplyCase{reply(0), "done 10"},
                      ReplyCase{S({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}), "done 22"},
                      ReplyCase{S({5, 0, 0, 3, 3}) + "abc" + S({0, 80}), "done 10"},
                      ReplyCase{S({5, 0, 0, 3, 0, 0, 80}), "done 7"},
                      ReplyCase{reply(1), "failed: General SOCKS server failure"},
                      ReplyCase{reply(2), "failed: Connection not allowed by ruleset"},
                      ReplyCase{reply(3), "failed: Network unreachable"}, ReplyCase{reply(4), "failed: Host unreachable"},
                      ReplyCase{reply(5), "failed: Connection refused"}, ReplyCase{reply(6), "failed: TTL expired"},
                      ReplyCase{reply(7), "failed: Command not supported"},
                      ReplyCase{reply(8), "failed: Address type not supported"},
                      ReplyCase{reply(9), "failed: Unknown error"}, ReplyCase{reply(0xFF), "failed: Unknown error"},
                      ReplyCase{S({5, 0, 1, 1, 10, 0, 0, 1, 0, 80}), "failed: Invalid reserved byte"},
                      ReplyCase{S({5, 0, 0, 2, 10, 0, 0, 1, 0, 80}), "failed: Unknown address type"},
                      ReplyCase{S({0, 90, 0, 80, 1, 2, 3, 4}), "failed: Invalid response version"}));

}  // namespace
