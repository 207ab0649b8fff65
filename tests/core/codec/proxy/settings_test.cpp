// The proxy text rules: scheme, address, default ports, credentials as written, and every
// refusal with its text, which never shows a password.
#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/proxy/settings.hpp"

namespace {

using namespace quvo;
using namespace quvo::codec::proxy;

struct Case {
  const char* text;
  const char* expected;  // "scheme host port user pass" (- where absent), or the error message
};

std::string show(const Result<std::optional<Settings>>& r) {
  if (!r) return r.error().message();
  if (!*r) return "none";
  const Settings& s = **r;
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  return s.scheme + " " + s.host + " " + std::to_string(s.port) + " " + opt(s.credentials.username) + " " +
         opt(s.credentials.password);
}

class ProxyTexts : public ::testing::TestWithParam<Case> {};

TEST_P(ProxyTexts, Parse) { EXPECT_EQ(show(parse_proxy(GetParam().text)), GetParam().expected) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyTexts,
    ::testing::Values(
        Case{"", "none"},
        Case{" \t\n ", "none"},
        Case{"  socks5://u:p@127.0.0.1:1080 ", "socks5 127.0.0.1 1080 u p"},  // trimmed first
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
  // The user-info runs to the last "@": what stands before it is never a path.
  EXPECT_EQ(redact_password("socks5://h/a:b@c"), "socks5://h/a:***@c");
  EXPECT_EQ(redact_password("user:pa://ss@h:1"), "user:***@h:1");  // no scheme, "://" in the password
  for (const char* same : {"http://u@h", "http://u:@h", "http://h:1", "h:1", "http://h:1/a:b"})
    EXPECT_EQ(redact_password(same), same);
}

// Passwords hold whatever the proxy expects, delimiters of URLs included: they are sent as
// written and never shown, whatever the scheme and whatever fails.
TEST(ProxyTexts, PasswordsWithDelimitersWorkAndNeverShow) {
  const std::string passwords[] = {"pa/ss", "pa?ss", "pa#ss", "pa\\ss", "pa@ss", "pa:ss", "/?#\\@:",
                                   "pa%2Fss", "p a\tss", "//", "pa://ss", "caf\xC3\xA9"};
  for (const char* scheme : {"", "http://", "https://", "socks://", "socks5://", "socks5h://"}) {
    for (const std::string& pw : passwords) {
      const std::string text = std::string(scheme) + "user:" + pw + "@127.0.0.1:3128";
      SCOPED_TRACE(text);
      EXPECT_EQ(redact_password(text), std::string(scheme) + "user:***@127.0.0.1:3128");
      // Without a scheme, "user://..." names the scheme "user": such a password needs one.
      if (*scheme || !pw.starts_with("//")) {
        auto proxy = parse_proxy(text);
        ASSERT_TRUE(proxy.ok()) << proxy.error().message();
        ASSERT_TRUE(proxy->has_value());
        const Settings* parsed = &**proxy;
        EXPECT_EQ(parsed->scheme, *scheme ? std::string(scheme).substr(0, std::strlen(scheme) - 3) : "http");
        EXPECT_EQ(parsed->host, "127.0.0.1");
        EXPECT_EQ(parsed->port, 3128);
        EXPECT_EQ(parsed->credentials.username, "user");
        EXPECT_EQ(parsed->credentials.password, pw);
      }
      // And whatever makes the text unusable, the complaint hides the password.
      for (const char* bad_tail : {"@127.0.0.1:99999", "@127.0.0.1:x", "@:3128", "@[::1", "@"}) {
        const std::string broken = std::string(scheme) + "user:" + pw + bad_tail;
        auto refused = parse_proxy(broken);
        ASSERT_FALSE(refused.ok()) << broken;
        const std::string message = refused.error().message();
        const auto stars = message.find("user:***@");
        ASSERT_NE(stars, std::string::npos) << message;
        EXPECT_EQ(message.substr(0, stars), "invalid proxy: " + std::string(scheme)) << message;
        EXPECT_EQ(message.find(pw, stars), std::string::npos) << message;
      }
    }
  }
}

}  // namespace
