#include "server/ai/call_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::rendezvous::ai {
namespace {

// Each call from a computer of its own unless named: only the address limits apply.
std::string pc(int i) {
  return "pc" + std::to_string(i);
}

TEST(CallGateTest, OneAddressHoldsItsShareAndOthersStillGetPlaces) {
  // The defaults' shape for 16 places: an address 4, a /56 6, a /48 8.
  CallGate g(CallGate::ForTotal(16, 3));
  std::vector<CallGate::Ticket> held;
  int v4 = 0, v6 = 0;
  for (int i = 0; i < 16; i++) {
    if (auto t = g.Try(pc(i), "198.51.100.7")) v4++, held.push_back(std::move(t));
  }
  EXPECT_EQ(v4, 4);
  // A /48 spreading its calls over 16 /64s in 16 /56s gets half of the places, no more.
  for (int i = 0; i < 16; i++) {
    char ip[64];
    snprintf(ip, sizeof ip, "2001:db8:5:%x::1", i * 0x100);
    if (auto t = g.Try(pc(100 + i), ip)) v6++, held.push_back(std::move(t));
  }
  EXPECT_EQ(v6, 8);
  EXPECT_TRUE(g.Try(pc(200), "203.0.113.5"));
  EXPECT_EQ(g.running(), 12);
}

TEST(CallGateTest, LimitsPerComputerAndReleasesOnDestructionAndMoves) {
  CallGate g(CallGate::ForTotal(16, 2));
  auto a1 = g.Try("a", "192.0.2.1");
  auto a2 = g.Try("a", "192.0.2.2");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(g.Try("a", "192.0.2.3"));
  {
    auto moved = std::move(a1);
    EXPECT_FALSE(a1);
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(g.running(), 1);
  a1 = g.Try("a", "192.0.2.3");
  EXPECT_TRUE(a1);
  a1 = CallGate::Ticket();  // assigning gives the place back
  EXPECT_EQ(g.running(), 1);
}

// The server is full: waiting calls get freed places address by address in turn, not in the order
// they came.
TEST(CallGateTest, FreedPlacesGoToTheWaitingAddressesInTurn) {
  CallGate::Limits l = CallGate::ForTotal(4, 4);
  l.perLevel.fill(0);
  l.waitingPerGroup = 8;
  CallGate g(l);
  // Declared before the tickets: the places they give back at the end still wake waiters.
  std::vector<std::string> woken;
  std::vector<CallGate::Ticket> running;
  for (int i = 0; i < 4; i++) running.push_back(g.Try(pc(i), "192.0.2.1"));
  ASSERT_FALSE(g.Try(pc(9), "192.0.2.1"));
  std::vector<uint64_t> flood;
  for (int i = 0; i < 6; i++) {
    flood.push_back(g.Wait(pc(10 + i), "192.0.2.66", [&woken] { woken.push_back("flood"); }));
  }
  uint64_t other = g.Wait(pc(30), "198.51.100.9", [&woken] { woken.push_back("other"); });
  ASSERT_NE(other, 0u);
  running.erase(running.begin());  // one place frees: the flood's first
  running.erase(running.begin());  // the next: the other address, though it came last
  EXPECT_EQ(woken, (std::vector<std::string>{"flood", "other"}));
  EXPECT_FALSE(g.Claim(flood[1]));  // not woken: no place held for it
  auto t = g.Claim(other);
  EXPECT_TRUE(t);
  EXPECT_FALSE(g.Claim(other));  // claimed once
  EXPECT_EQ(g.running(), 4);
}

TEST(CallGateTest, TheLineIsBoundedPerGroupAndInAll) {
  CallGate::Limits l = CallGate::ForTotal(1, 1);
  l.waitingPerGroup = 2;
  l.waitingTotal = 3;
  CallGate g(l);
  auto busy = g.Try(pc(0), "192.0.2.1");
  ASSERT_TRUE(busy);
  EXPECT_NE(g.Wait(pc(1), "192.0.2.1", nullptr), 0u);
  EXPECT_NE(g.Wait(pc(2), "192.0.2.1", nullptr), 0u);
  EXPECT_EQ(g.Wait(pc(3), "192.0.2.1", nullptr), 0u) << "its group's line is full";
  // A /48's addresses are one group.
  EXPECT_NE(g.Wait(pc(4), "2001:db8:1:1::1", nullptr), 0u);
  EXPECT_EQ(g.Wait(pc(5), "198.51.100.1", nullptr), 0u) << "the whole line is full";
  EXPECT_EQ(g.waiting(), 3u);
}

TEST(CallGateTest, AWaiterThatGivesUpHandsItsPlaceOn) {
  CallGate g(CallGate::ForTotal(1, 1));
  std::optional<CallGate::Ticket> busy(g.Try(pc(0), "192.0.2.1"));
  int wokeA = 0, wokeB = 0;
  uint64_t a = g.Wait(pc(1), "198.51.100.1", [&] { wokeA++; });
  uint64_t b = g.Wait(pc(2), "203.0.113.1", [&] { wokeB++; });
  busy.reset();
  EXPECT_EQ(wokeA, 1);
  EXPECT_EQ(wokeB, 0);
  g.Cancel(a);  // gave up after its place was held: b gets it
  EXPECT_EQ(wokeB, 1);
  auto t = g.Claim(b);
  EXPECT_TRUE(t);
  g.Cancel(b);  // claimed: ignored, the place stays held
  EXPECT_EQ(g.running(), 1);
  // A waiter that gives up before a place frees simply leaves the line.
  uint64_t c = g.Wait(pc(3), "192.0.2.1", nullptr);
  g.Cancel(c);
  EXPECT_EQ(g.waiting(), 0u);
  t = CallGate::Ticket();
  EXPECT_EQ(g.running(), 0);
}

// A waiting call blocked by its own address's limit does not take a place that another address's
// waiting call can use.
TEST(CallGateTest, AWaiterOverItsOwnLimitLetsTheNextGroupGo) {
  CallGate::Limits l = CallGate::ForTotal(2, 2);
  l.perLevel.fill(0);
  l.perLevel[static_cast<int>(AddrLevel::kV4Addr)] = 1;
  CallGate g(l);
  int wokeSame = 0, wokeOther = 0;  // before the tickets, which wake waiters as they go
  auto a = g.Try(pc(0), "192.0.2.1");
  auto b = g.Try(pc(1), "192.0.2.2");
  ASSERT_TRUE(a && b);
  g.Wait(pc(2), "192.0.2.1", [&] { wokeSame++; });
  g.Wait(pc(3), "192.0.2.3", [&] { wokeOther++; });
  b = CallGate::Ticket();  // 192.0.2.1 still holds its one place
  EXPECT_EQ(wokeSame, 0);
  EXPECT_EQ(wokeOther, 1);
}

}  // namespace
}  // namespace corvane::rendezvous::ai
