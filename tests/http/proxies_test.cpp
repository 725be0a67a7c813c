#include "http/proxies.h"

#include <gtest/gtest.h>

namespace tamberlo::http {
namespace {

Headers forwarded(std::vector<std::string> values) {
  Headers h;
  for (auto &v : values)
    h.add("X-Forwarded-For", std::move(v));
  return h;
}

TEST(TrustedProxies, ClientOfTheForwardedChain) {
  auto trusted = TrustedProxies::parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(trusted) << trusted.error().message();
  struct Case {
    std::string name, peer;
    std::vector<std::string> header;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trusted peer names the client", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"dual-stack form of a trusted IPv4 peer",
       "::ffff:127.0.0.1",
       {"203.0.113.7"},
       "203.0.113.7"},
      {"untrusted peer is not believed", "198.51.100.1", {"203.0.113.7"}, ""},
      {"a client cannot hide behind an address it writes itself",
       "127.0.0.1",
       {"1.2.3.4, 203.0.113.7"},
       "203.0.113.7"},
      {"trusted hops are skipped from the right",
       "127.0.0.1",
       {"203.0.113.7, 10.1.2.3"},
       "203.0.113.7"},
      {"several fields are one list", "10.0.0.5", {"203.0.113.7", "10.9.9.9"}, "203.0.113.7"},
      {"all hops trusted: the farthest", "127.0.0.1", {"10.0.0.1, 10.0.0.2"}, "10.0.0.1"},
      {"IPv6 client and proxy", "fd00::1", {"2001:db8::5"}, "2001:db8::5"},
      {"bracketed IPv6 hop", "fd00::1", {"[2001:db8::5]"}, "2001:db8::5"},
      {"a hop with its port", "127.0.0.1", {"203.0.113.7:51234"}, "203.0.113.7"},
      {"an IPv6 hop with its port", "127.0.0.1", {"[2001:db8::5]:443"}, "2001:db8::5"},
      {"a hop that is no address ends the trust", "127.0.0.1", {"203.0.113.7, unknown"}, ""},
      {"no header", "127.0.0.1", {}, ""},
      {"outside the range", "11.0.0.1", {"203.0.113.7"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trusted->clientOf(c.peer, forwarded(c.header)), c.want);
  }
  EXPECT_EQ(TrustedProxies().clientOf("127.0.0.1", forwarded({"203.0.113.7"})), "");
}

TEST(TrustedProxies, EntriesThatAreNoAddressOrRangeAreRefused) {
  for (std::string bad : {"localhost", "10.0.0.0/33", "10.0.0.0/", "::/129", "1.2.3.4/x", ""}) {
    SCOPED_TRACE(bad);
    auto parsed = TrustedProxies::parse({bad});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(ErrorKind::Invalid));
  }
  auto prefixes = TrustedProxies::parse({"192.168.0.0/16", "0.0.0.0/0"});
  ASSERT_TRUE(prefixes);
  EXPECT_TRUE(prefixes->contains("8.8.8.8"));
  EXPECT_FALSE(prefixes->contains("::1")); // an IPv4 range covers IPv4 only
}

} // namespace
} // namespace tamberlo::http
