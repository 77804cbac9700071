#include "server/guess_limiter.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous {
namespace {

using namespace std::chrono_literals;
using TP = GuessLimiter::Clock::time_point;

GuessLimiter::Limits limits() {
  GuessLimiter::Limits l;
  l.perAddress = 10;
  l.perCode = 20;
  l.window = 30min;
  l.block = 30min;
  return l;
}

TEST(GuessLimiterTest, TenthFailureFromAnAddressBlocksItForTheBlockPeriod) {
  GuessLimiter g(limits());
  TP t0{};
  for (int i = 0; i < 9; i++) g.RecordFailure("1.2.3.4", "", t0 + i * 1s);
  EXPECT_FALSE(g.Blocked("1.2.3.4", "", t0 + 10s));
  g.RecordFailure("1.2.3.4", "", t0 + 10s);
  EXPECT_TRUE(g.Blocked("1.2.3.4", "", t0 + 11s));
  EXPECT_TRUE(g.Blocked("1.2.3.4", "123456789", t0 + 11s));  // whatever code it tries
  EXPECT_FALSE(g.Blocked("5.6.7.8", "", t0 + 11s));          // others are not affected
  EXPECT_TRUE(g.Blocked("1.2.3.4", "", t0 + 10s + 30min - 1s));
  EXPECT_FALSE(g.Blocked("1.2.3.4", "", t0 + 10s + 30min));
}

TEST(GuessLimiterTest, FailuresOutsideTheWindowDoNotCount) {
  GuessLimiter g(limits());
  TP t0{};
  for (int i = 0; i < 9; i++) g.RecordFailure("1.2.3.4", "", t0 + i * 1s);
  // The first nine have left the window by the time the tenth comes.
  g.RecordFailure("1.2.3.4", "", t0 + 31min);
  EXPECT_FALSE(g.Blocked("1.2.3.4", "", t0 + 31min));
}

TEST(GuessLimiterTest, TwentyFailuresAgainstOneCodeBlockThatCodeForEveryone) {
  GuessLimiter g(limits());
  TP t0{};
  for (int i = 0; i < 20; i++) g.RecordFailure("10.0.0." + std::to_string(i), "123456789", t0 + i * 1s);
  EXPECT_TRUE(g.Blocked("192.168.1.1", "123456789", t0 + 21s));
  EXPECT_FALSE(g.Blocked("192.168.1.1", "987654321", t0 + 21s));
  for (int i = 0; i < 20; i++) EXPECT_FALSE(g.Blocked("10.0.0." + std::to_string(i), "", t0 + 21s));
}

TEST(GuessLimiterTest, TableStaysBoundedUnderAFloodOfAddresses) {
  auto l = limits();
  l.maxKeys = 100;
  GuessLimiter g(l);
  TP t0{};
  for (int i = 0; i < 10; i++) g.RecordFailure("blocked", "", t0);
  ASSERT_TRUE(g.Blocked("blocked", "", t0 + 1s));
  for (int i = 0; i < 5000; i++) g.RecordFailure("a" + std::to_string(i), "", t0 + 2s);
  EXPECT_LE(g.trackedAddresses(), 100u);
  // A block in force outlives the flood.
  EXPECT_TRUE(g.Blocked("blocked", "", t0 + 3s));
}

TEST(AddressKeyTest, GroupsIpv6By64AndUnmapsIpv4) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not-an-ip", "not-an-ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.in), c.key) << c.in;
}

}  // namespace
}  // namespace corvane::rendezvous
