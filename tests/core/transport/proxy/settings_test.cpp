// The proxy text rules: scheme, address, default ports, credentials as written, and every
// refusal with its text, which never shows a password.
#include <gtest/gtest.h>

#include "core/transport/proxy/settings.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport::proxy;

struct Case {
  const char* text;
  const char* expected;  // "scheme host port user pass" (- where absent), or the error message
};

std::string show(const Result<Settings>& r) {
  if (!r) return r.error().message();
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  return r->scheme + " " + r->host + " " + std::to_string(r->port) + " " + opt(r->credentials.username) + " " +
         opt(r->credentials.password);
}

class ProxyTexts : public ::testing::TestWithParam<Case> {};

TEST_P(ProxyTexts, Parse) { EXPECT_EQ(show(parse_proxy(GetParam().text)), GetParam().expected) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyTexts,
    ::testing::Values(
        Case{"127.0.0.1:3128", "http 127.0.0.1 3128 - -"},  // no scheme: an HTTP proxy
        Case{"proxy.example", "http proxy.example 8080 - -"},
        Case{"http://proxy.example", "http proxy.example 8080 - -"},
        Case{"http://proxy.example:80", "http proxy.example 80 - -"},  // written, so not 8080
        Case{"https://proxy.example", "https proxy.example 443 - -"},
        Case{"https://proxy.example:443", "https proxy.example 443 - -"},
        Case{"https://proxy.example:8443", "https proxy.example 8443 - -"},
        Case{"HTTP://Proxy.Example:3128/", "http proxy.example 3128 - -"},
        Case{"socks5://127.0.0.1", "socks5 127.0.0.1 1080 - -"},
        Case{"socks://127.0.0.1", "socks 127.0.0.1 1080 - -"},
        Case{"socks5h://proxy.example:9050", "socks5h proxy.example 9050 - -"},
        Case{"socks5://proxy.example:80", "socks5 proxy.example 80 - -"},
        Case{"http://[::1]:3128", "http ::1 3128 - -"},
        Case{"http://user:p%40ss@proxy.example:3128", "http proxy.example 3128 user p%40ss"},
        Case{"user:pw@127.0.0.1:3128", "http 127.0.0.1 3128 user pw"},
        Case{"http://user@proxy.example", "http proxy.example 8080 user -"},
        Case{"socks5://user:@proxy.example", "socks5 proxy.example 1080 user -"},
        Case{"socks5://:pw@proxy.example", "socks5 proxy.example 1080 - pw"},
        Case{"ftp://proxy.example", "unsupported proxy scheme: ftp"},
        Case{"socks4://proxy.example", "unsupported proxy scheme: socks4"},
        Case{"WS://proxy.example", "unsupported proxy scheme: ws"},
        Case{"http://proxy.example:99999", "invalid proxy: http://proxy.example:99999: invalid port number"},
        Case{"proxy.example:x", "invalid proxy: proxy.example:x: invalid port number"},
        Case{"http://", "invalid proxy: http://: empty host"},
        Case{"socks5://", "invalid proxy: proxy has no host: socks5://"},
        Case{"socks5:///x", "invalid proxy: proxy has no host: socks5:///x"},
        // The password never shows; the rest of the text stays as written.
        Case{"http://user:secret@proxy.example:99999",
             "invalid proxy: http://user:***@proxy.example:99999: invalid port number"},
        Case{"user:secret@:3128", "invalid proxy: user:***@:3128: empty host"},
        Case{"socks5://user:secret@", "invalid proxy: socks5://user:***@: empty host"},
        Case{"http://user:secret@[::1", "invalid proxy: http://user:***@[::1: invalid IPv6 address"}));

TEST(ProxyTexts, RedactPassword) {
  EXPECT_EQ(redact_password("http://u:pw@h:1/x?y#z"), "http://u:***@h:1/x?y#z");
  EXPECT_EQ(redact_password("u:pw@h:1"), "u:***@h:1");
  EXPECT_EQ(redact_password("socks5://u:p:w@h"), "socks5://u:***@h");
  EXPECT_EQ(redact_password("http://a@b:c@h"), "http://a@b:***@h");
  EXPECT_EQ(redact_password("http:///u:pw@h"), "http:///u:***@h");
  for (const char* same : {"http://u@h", "http://u:@h", "http://h:1", "h:1", "socks5://h/a:b@c"})
    EXPECT_EQ(redact_password(same), same);
}

}  // namespace
