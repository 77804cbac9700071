#include "server/caps.h"

#include <gtest/gtest.h>

#include "core/strings.h"

namespace corvane::rendezvous {
namespace {

using namespace std::chrono_literals;
using Verdict = SocketCaps::Verdict;

TEST(CapKeysTest, IPv4AloneIPv6AtThreeLevels) {
  auto k = CapKeys("192.0.2.7");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].key, "192.0.2.7");
  EXPECT_EQ(CapKeys("::ffff:192.0.2.7")[0].key, "192.0.2.7");
  k = CapKeys("2001:db8:1:2:3:4:5:6");
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].key, "2001:db8:1:2:3:4:5:6");
  EXPECT_EQ(k[1].key, "2001:db8:1:2::/64");
  EXPECT_EQ(k[2].key, "2001:db8:1::/48");
}

// Each level stops at its own limit, so the many addresses of a /48 share one allowance.
TEST(KeyCounterTest, EachLevelHasItsOwnLimit) {
  struct Case {
    const char* name;
    std::function<std::string(int)> addr;
    int admitted;  // how many of 100 tries get counted
  } cases[] = {
      {"one IPv4 address", [](int) { return std::string("192.0.2.1"); }, 2},
      {"IPv4 addresses of one /24", [](int i) { return StrFormat("192.0.2.%d", i); }, 100},
      {"one IPv6 address", [](int) { return std::string("2001:db8:0:1::1"); }, 2},
      {"addresses of one /64", [](int i) { return StrFormat("2001:db8:0:1::%x", i + 1); }, 4},
      {"/64s of one /48", [](int i) { return StrFormat("2001:db8:0:%x::1", i + 1); }, 8},
  };
  for (const auto& c : cases) {
    KeyCounter kc({2, 4, 8});
    int n = 0;
    for (int i = 0; i < 100; i++) n += kc.TryAdd(c.addr(i)) ? 1 : 0;
    EXPECT_EQ(n, c.admitted) << c.name;
  }
  // Removing frees the slot at every level; a share limit caps below the configured one.
  KeyCounter kc({2, 4, 8});
  ASSERT_TRUE(kc.TryAdd("2001:db8::1"));
  ASSERT_TRUE(kc.TryAdd("2001:db8::1"));
  EXPECT_FALSE(kc.CanAdd("2001:db8::1"));
  kc.Remove("2001:db8::1");
  EXPECT_TRUE(kc.TryAdd("2001:db8::1"));
  EXPECT_FALSE(kc.TryAdd("2001:db8::2", 2));  // the /64 already holds 2
  kc.Remove("2001:db8::1");
  kc.Remove("2001:db8::1");
  EXPECT_EQ(kc.keys(), 0u);
}

TEST(RateGateTest, BurstThenSteadyRateAndForgetsRestedKeys) {
  using TP = RateGate::Clock::time_point;
  TP t0 = TP{} + 100h;
  RateGate g(5, 1);
  int taken = 0;
  for (int i = 0; i < 10; i++) taken += g.Take("a", t0) ? 1 : 0;
  EXPECT_EQ(taken, 5);
  EXPECT_TRUE(g.Take("b", t0));  // keys are separate
  EXPECT_FALSE(g.Take("a", t0 + 999ms));
  EXPECT_TRUE(g.Take("a", t0 + 1s));
  EXPECT_FALSE(g.Take("a", t0 + 1s));
  // Once full again a key is dropped: nothing is kept for addresses that went quiet ("b" was full
  // again a second after its one take).
  EXPECT_EQ(g.keys(), 1u);
  EXPECT_TRUE(g.Take("c", t0 + 10s));
  EXPECT_EQ(g.keys(), 1u);
  // A full table refuses keys it cannot track.
  RateGate small(5, 1, 2);
  EXPECT_TRUE(small.Take("a", t0));
  EXPECT_TRUE(small.Take("b", t0));
  EXPECT_FALSE(small.Take("c", t0));
  EXPECT_TRUE(small.Take("c", t0 + 5s));
}

// Sockets: served up to an address's share, then 429 for that address; at the ceiling 503 for
// everyone within the refusal band, then dropped unanswered. Releases give the places back.
TEST(SocketCapsTest, ServesUpToTheSharesAndTheCeiling) {
  SocketCaps::Limits l;
  l.maxConnections = 8;
  l.refuseBand = 2;
  l.perAddress = {100, 100, 100};
  l.addressShare = 0.25;  // 2 sockets per address
  SocketCaps caps(l);
  std::vector<std::pair<std::string, Verdict>> open;
  auto openOne = [&](const std::string& ip, bool count = true) {
    auto v = caps.Open(ip, count);
    open.emplace_back(ip, v);
    return v;
  };
  EXPECT_EQ(openOne("192.0.2.1"), Verdict::kServe);
  EXPECT_EQ(openOne("192.0.2.1"), Verdict::kServe);
  EXPECT_EQ(openOne("192.0.2.1"), Verdict::kTooMany);
  EXPECT_EQ(openOne("10.0.0.1", false), Verdict::kServe);  // a proxy: only the ceiling applies
  EXPECT_EQ(openOne("10.0.0.1", false), Verdict::kServe);
  EXPECT_EQ(openOne("10.0.0.1", false), Verdict::kServe);
  EXPECT_EQ(openOne("192.0.2.2"), Verdict::kServe);
  EXPECT_EQ(openOne("192.0.2.3"), Verdict::kServe);
  EXPECT_EQ(openOne("192.0.2.4"), Verdict::kServe);  // 8 served
  EXPECT_EQ(openOne("192.0.2.5"), Verdict::kBusy);   // the 9th and 10th sockets open: 503
  EXPECT_EQ(caps.Open("192.0.2.6", true), Verdict::kDrop);
  EXPECT_EQ(caps.open(), 10u);
  // One served socket goes: a new address is served again.
  caps.Release(open[6].first, open[6].second, true);
  open.erase(open.begin() + 6);
  EXPECT_EQ(openOne("192.0.2.6"), Verdict::kServe);
  for (const auto& [ip, v] : open) caps.Release(ip, v, ip != "10.0.0.1");
  EXPECT_EQ(caps.open(), 0u);
  EXPECT_EQ(caps.Open("192.0.2.1", true), Verdict::kServe);
}

TEST(SocketCapsTest, CeilingLeavesRoomForTheServersOwnFiles) {
  EXPECT_EQ(ConnectionCeiling(150, 32), 86u);
  EXPECT_EQ(ConnectionCeiling(1 << 20, 32), (1u << 20) - 64);
  EXPECT_EQ(ConnectionCeiling(40, 32), 8u);  // never zero
}

}  // namespace
}  // namespace corvane::rendezvous
