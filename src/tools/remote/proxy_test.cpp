/*
 * Tests proxy selection without touching the real process environment: variables come from a map,
 * and selectors are built straight from config values. One large table runs many URLs against a
 * single selector, and smaller tests cover the "*" entry, unusable proxy values and exception
 * entries without a host.
 */
#include "tools/remote/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tools::remote {
namespace {

TEST(ProxyConfigTest, LowerCaseWinsOverUpperCase) {
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}, {"HTTPS_PROXY", "secure:2"},
      {"NO_PROXY", "upper.example"}, {"no_proxy", ""},
  };
  // Returns null for a missing name, as std::getenv does. The pointers stay valid because the map
  // outlives the call and is not changed.
  auto cfg = ProxyConfigFromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(cfg.HTTPProxy, "lower:1");
  // With no lower-case variable present, the upper-case one is used.
  EXPECT_EQ(cfg.HTTPSProxy, "secure:2");
  EXPECT_EQ(cfg.NoProxy, "upper.example");  // an empty lower-case value does not count
}

// The exception list mixes all the forms: a plain name, a leading dot, "*.", a range, an address,
// a name with a port and a bracketed IPv6 address. The blanks after the commas check that entries
// are trimmed.
TEST(ProxySelectorTest, ChoosesBySchemeAndExceptions) {
  ProxySelector sel(ProxyConfig{"proxy.local:3128", "https://sproxy:8443",
                                "skip.example, .sub.example, *.star.example, 10.0.0.0/8, 192.168.1.5, "
                                "ported.example:8080, [2001:db8::1]"});
  struct Case {
    std::string scheme, host, port;
    std::optional<std::string> want;
  } cases[] = {
      {"http", "storage", "", "http://proxy.local:3128"},
      {"https", "storage", "", "https://sproxy:8443"},
      {"ftp", "storage", "", std::nullopt},
      {"http", "localhost", "", std::nullopt},
      {"http", "127.0.0.1", "9", std::nullopt},
      {"http", "::1", "", std::nullopt},
      {"http", "skip.example", "", std::nullopt},
      {"http", "a.skip.example", "", std::nullopt},
      {"http", "noskip.example", "", "http://proxy.local:3128"},
      {"http", "sub.example", "", "http://proxy.local:3128"},
      {"http", "x.sub.example", "", std::nullopt},
      {"http", "star.example", "", "http://proxy.local:3128"},
      {"http", "x.star.example", "", std::nullopt},
      {"http", "10.1.2.3", "", std::nullopt},
      {"http", "11.1.2.3", "", "http://proxy.local:3128"},
      {"http", "192.168.1.5", "81", std::nullopt},
      {"http", "ported.example", "8080", std::nullopt},
      {"http", "ported.example", "", "http://proxy.local:3128"},
      {"http", "2001:db8::1", "", std::nullopt},
      {"http", "SKIP.EXAMPLE", "", std::nullopt},
  };
  // The URL is added to the failure message, since the loop would otherwise not show which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(sel.ProxyFor(c.scheme, c.host, c.port), c.want) << c.scheme << "://" << c.host << ":" << c.port;
}

TEST(ProxySelectorTest, StarBypassesAndBadValuesAreIgnored) {
  // "h" matches no named entry, so the direct result can come just from the star.
  EXPECT_EQ(ProxySelector(ProxyConfig{"p:1", "", "*"}).ProxyFor("http", "h", ""), std::nullopt);
  // A scheme with no host after it is treated like an unset proxy.
  EXPECT_EQ(ProxySelector(ProxyConfig{"http://", "", ""}).ProxyFor("http", "h", ""), std::nullopt);
  EXPECT_EQ(ProxySelector(ProxyConfig{"", "", ""}).ProxyFor("http", "h", ""), std::nullopt);
  EXPECT_EQ(ProxySelector(ProxyConfig{"socks5://s:1080", "", ""}).ProxyFor("http", "h", ""),
            "socks5://s:1080");
}

// Guards the step that strips brackets: "[]" leaves an empty host, whose first character must not
// be looked at. "h" must still be proxied, which shows that such an entry does not turn into one
// that matches everything.
TEST(ProxySelectorTest, EmptyExceptionEntriesAreIgnored) {
  // Entries that name no host: skipped, the others still count.
  for (const char* no_proxy : {"[]", " [ ] ", "[]:80", ",[],", "[], skip.example"}) {
    const ProxySelector sel(ProxyConfig{"p:1", "", no_proxy});
    EXPECT_EQ(sel.ProxyFor("http", "h", ""), "http://p:1") << no_proxy;
  }
  // The entry after "[]" must still take effect, so skipping one entry does not end the parsing.
  EXPECT_EQ(ProxySelector(ProxyConfig{"p:1", "", "[], skip.example"}).ProxyFor("http", "skip.example", ""),
            std::nullopt);
}

}  // namespace
}  // namespace tools::remote
