/*
 * Checks how the server works out a client's address when proxies sit in front of it. The tests
 * build up: first single forwarded entries are parsed, then addresses are matched against ranges,
 * and last ClientAddress gets a peer, a list of entries and such ranges. Table rows print their
 * input on failure, which tells the rows of one loop apart.
 */
#include "server/forwarded.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous {
namespace {

TEST(ForwardedTest, EntryForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"192.0.2.1:4711", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:4711", "2001:db8::1"},
      {"\"[2001:db8::1]:4711\"", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"192.0.2.1:", nullptr},
      {"192.0.2.1:99999", nullptr},
      {"192.0.2.1:80x", nullptr},
      {"[2001:db8::1]x", nullptr},
      {"[2001:db8::1", nullptr},
      {"[192.0.2.1:80]", nullptr},
      {"unknown", nullptr},
      {"_hidden", nullptr},
      {"", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseForwardedEntry(c.in);
    if (c.want) {
      // ASSERT rather than EXPECT, as the next line dereferences got; a failure here ends the test
      // and skips the remaining rows.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The message is built only when the check fails, so *got is read only when it holds a
      // value.
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
    }
  }
}

TEST(ForwardedTest, RangesParseAndMatch) {
  // An entry without a prefix length matches just that address. fd00::/7 has a bit set past its
  // prefix: seven bits cover fc00 to fdff, so fc00::1 is inside and fe00::1 is not.
  auto r = ProxyRanges::Parse("10.0.0.0/8, 192.0.2.7,2001:db8:ff::/48,fd00::/7");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"10.1.2.3", true},        {"11.0.0.1", false},       {"192.0.2.7", true},   {"192.0.2.8", false},
      {"::ffff:10.9.9.9", true}, {"2001:db8:ff:1::1", true}, {"2001:db8:fe::1", false},
      {"fd12::1", true},         {"fc00::1", true},          {"fe00::1", false},    {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r->Contains(c.ip), c.in) << c.ip;
  // An empty list is an error, not a set that matches nothing.
  for (const char* bad : {"", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/8x", "example.com", ","}) {
    EXPECT_FALSE(ProxyRanges::Parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ProxyRanges::Loopback().Contains("127.0.0.1"));
  EXPECT_TRUE(ProxyRanges::Loopback().Contains("::1"));
  EXPECT_FALSE(ProxyRanges::Loopback().Contains("192.0.2.1"));
}

TEST(ForwardedTest, ClientAddressWalksBackPastTrustedProxiesOnly) {
  auto proxies = *ProxyRanges::Parse("10.0.0.0/8");
  struct Case {
    const char* peer;
    // nullopt is an absent list, "" an empty one; both must yield the peer.
    std::optional<std::string> xff;
    const char* want;
  } cases[] = {
      // The peer is no proxy: whatever it sends is ignored.
      {"192.0.2.1", "203.0.113.5", "192.0.2.1"},
      {"10.0.0.1", std::nullopt, "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"10.0.0.1", "203.0.113.5:4711", "203.0.113.5"},
      {"10.0.0.1", "[2001:db8::5]:4711", "2001:db8::5"},
      // The client's own claims sit before the last untrusted hop and are not believed.
      {"10.0.0.1", "1.1.1.1, 203.0.113.5", "203.0.113.5"},
      // A chain of our proxies: walk past each of them.
      {"10.0.0.1", "1.1.1.1, 203.0.113.5, 10.0.0.2", "203.0.113.5"},
      // Garbage from a proxy stops at that proxy.
      {"10.0.0.1", "203.0.113.5, unknown", "10.0.0.1"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.3", "10.0.0.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress(c.peer, c.xff, proxies), c.want) << c.peer << " / " << c.xff.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvane::rendezvous
