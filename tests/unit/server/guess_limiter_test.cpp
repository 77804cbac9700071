#include "server/guess_limiter.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/strings.h"

namespace corvane::rendezvous {
namespace {

using namespace std::chrono_literals;
using Clock = GuessLimiter::Clock;
using TP = Clock::time_point;
using Verdict = GuessLimiter::Verdict;

const TP t0 = TP{} + 1000h;  // well clear of the clock's zero

std::string v4(int a, int b, int c, int d) { return StrFormat("%d.%d.%d.%d", a, b, c, d); }
// An address in 2001:db8:<h48>:<n56><n64>::<host>, so each argument picks one level's part.
std::string v6(int h48, int n56, int n64, int host) {
  return StrFormat("2001:db8:%x:%02x%02x::%x", h48, n56, n64, host);
}

TEST(AddressKeysTest, CountsEachAddressAtEveryLevel) {
  struct Case {
    const char* in;
    std::vector<AddrKey> keys;
  } cases[] = {
      {"192.0.2.7", {{AddrLevel::kV4Addr, "192.0.2.7"}, {AddrLevel::kV4Net24, "192.0.2.0/24"}}},
      {"::ffff:192.0.2.7", {{AddrLevel::kV4Addr, "192.0.2.7"}, {AddrLevel::kV4Net24, "192.0.2.0/24"}}},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd",
       {{AddrLevel::kV6Net64, "2001:db8:1:2::/64"},
        {AddrLevel::kV6Net56, "2001:db8:1::/56"},
        {AddrLevel::kV6Net48, "2001:db8:1::/48"}}},
      {"2001:db8:1:3ff::1",
       {{AddrLevel::kV6Net64, "2001:db8:1:3ff::/64"},
        {AddrLevel::kV6Net56, "2001:db8:1:300::/56"},
        {AddrLevel::kV6Net48, "2001:db8:1::/48"}}},
      {"fe80::1%eth0",
       {{AddrLevel::kV6Net64, "fe80::/64"}, {AddrLevel::kV6Net56, "fe80::/56"}, {AddrLevel::kV6Net48, "fe80::/48"}}},
      {"not-an-ip", {{AddrLevel::kOther, "not-an-ip"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressKeys(c.in), c.keys) << c.in;
    EXPECT_EQ(AddressKey(c.in), c.keys.front().key) << c.in;
  }
}

// Failures spread over many addresses of one network block the network once its level's number is
// reached, and not before; a neighbouring network stays free.
TEST(GuessLimiterTest, EachLevelBlocksAtItsOwnThreshold) {
  struct Case {
    const char* name;
    std::function<std::string(int)> attacker;  // the i-th failing address
    int failures;
    std::string probe;      // a fresh address inside the attacker's network
    std::string neighbour;  // a fresh address in the next network of the same size
    bool blocked;
  } cases[] = {
      {"one IPv4 address, 9", [](int) { return v4(192, 0, 2, 1); }, 9, v4(192, 0, 2, 1), v4(192, 0, 2, 2), false},
      {"one IPv4 address, 10", [](int) { return v4(192, 0, 2, 1); }, 10, v4(192, 0, 2, 1), v4(192, 0, 2, 2), true},
      {"IPv4 /24, 29", [](int i) { return v4(192, 0, 2, i + 1); }, 29, v4(192, 0, 2, 200), v4(192, 0, 3, 1), false},
      {"IPv4 /24, 30", [](int i) { return v4(192, 0, 2, i + 1); }, 30, v4(192, 0, 2, 200), v4(192, 0, 3, 1), true},
      {"IPv6 /64, many hosts, 10", [](int i) { return v6(1, 0, 0, i + 1); }, 10, v6(1, 0, 0, 999), v6(1, 0, 1, 1),
       true},
      {"IPv6 /56 over /64s, 19", [](int i) { return v6(1, 0, i, 1); }, 19, v6(1, 0, 200, 1), v6(1, 1, 0, 1), false},
      {"IPv6 /56 over /64s, 20", [](int i) { return v6(1, 0, i, 1); }, 20, v6(1, 0, 200, 1), v6(1, 1, 0, 1), true},
      {"IPv6 /48 over /56s, 39", [](int i) { return v6(1, i, 0, 1); }, 39, v6(1, 200, 0, 1), v6(2, 0, 0, 1), false},
      {"IPv6 /48 over /56s, 40", [](int i) { return v6(1, i, 0, 1); }, 40, v6(1, 200, 0, 1), v6(2, 0, 0, 1), true},
  };
  for (const auto& c : cases) {
    GuessLimiter g({});
    for (int i = 0; i < c.failures; i++) {
      ASSERT_EQ(g.Check(c.attacker(i), "", t0 + i * 1s), Verdict::kAllow) << c.name << " failure " << i;
      g.RecordFailure(c.attacker(i), "", t0 + i * 1s);
    }
    auto now = t0 + 60s;
    EXPECT_EQ(g.Check(c.probe, "", now) == Verdict::kBlocked, c.blocked) << c.name;
    EXPECT_EQ(g.Check(c.neighbour, "", now), Verdict::kAllow) << c.name;
  }
}

// A limiter holding a share of a larger budget blocks at its part of every threshold, rounded up, and
// at the whole one again once the share is back to 1.
TEST(GuessLimiterTest, AShareOfTheBudgetBlocksAtItsPart) {
  struct Case {
    int share;
    std::string ip;
    int allowed;  // failures before the address is blocked
  } cases[] = {
      {1, v4(192, 0, 2, 1), 10}, {2, v4(192, 0, 2, 2), 5}, {3, v4(192, 0, 2, 3), 4},
      {20, v4(192, 0, 2, 4), 1}, {0, v4(192, 0, 2, 5), 10},  // below 1: the whole budget
  };
  for (const auto& c : cases) {
    GuessLimiter g({});
    g.SetShare(c.share);
    for (int i = 0; i < c.allowed; i++) {
      ASSERT_EQ(g.Check(c.ip, "", t0 + i * 1s), Verdict::kAllow) << "share " << c.share << " failure " << i;
      g.RecordFailure(c.ip, "", t0 + i * 1s);
    }
    EXPECT_EQ(g.Check(c.ip, "", t0 + 60s), Verdict::kBlocked) << "share " << c.share;
  }
  // Back to the whole budget: counts made meanwhile stay, thresholds are whole again.
  GuessLimiter g({});
  g.SetShare(3);
  for (int i = 0; i < 3; i++) g.RecordFailure("192.0.2.9", "", t0 + i * 1s);
  g.SetShare(1);
  for (int i = 3; i < 9; i++) g.RecordFailure("192.0.2.9", "", t0 + i * 1s);
  EXPECT_EQ(g.Check("192.0.2.9", "", t0 + 60s), Verdict::kAllow);
  g.RecordFailure("192.0.2.9", "", t0 + 61s);
  EXPECT_EQ(g.Check("192.0.2.9", "", t0 + 62s), Verdict::kBlocked);
}

TEST(GuessLimiterTest, FailuresOutsideTheWindowDoNotCount) {
  GuessLimiter g({});
  for (int i = 0; i < 9; i++) g.RecordFailure("192.0.2.1", "", t0 + i * 1s);
  g.RecordFailure("192.0.2.1", "", t0 + 31min);  // the first nine have left the window
  EXPECT_EQ(g.Check("192.0.2.1", "", t0 + 31min), Verdict::kAllow);
}

// A code nobody holds costs an address one guess however often it asks for it (a viewer retrying the
// code of a host that went away), while many different codes are counted one by one, at every level.
// Failures against a registered code count every time.
TEST(GuessLimiterTest, RepeatingOneUnknownCodeCostsOneGuess) {
  using Kind = GuessLimiter::CodeKind;
  auto code = [](int i) { return StrFormat("%09d", 100000000 + i); };
  struct Case {
    const char* name;
    int tries;
    std::function<std::string(int)> from;
    std::function<std::string(int)> codeOf;
    Kind kind;
    bool blocked;
  } cases[] = {
      {"one address, one unknown code, 60 times", 60, [](int) { return v4(192, 0, 2, 1); },
       [&](int) { return code(1); }, Kind::kUnknown, false},
      {"one address, 9 unknown codes over and over", 90, [](int) { return v4(192, 0, 2, 1); },
       [&](int i) { return code(i % 9); }, Kind::kUnknown, false},
      {"one address, 10 different unknown codes", 10, [](int) { return v4(192, 0, 2, 1); }, code, Kind::kUnknown,
       true},
      {"30 addresses of a /24, one unknown code each", 30, [](int i) { return v4(192, 0, 2, i + 1); },
       [&](int) { return code(7); }, Kind::kUnknown, false},
      {"30 addresses of a /24, 30 unknown codes", 30, [](int i) { return v4(192, 0, 2, i + 1); }, code,
       Kind::kUnknown, true},
      {"one address, a registered code refused 10 times", 10, [](int) { return v4(192, 0, 2, 1); },
       [&](int) { return code(1); }, Kind::kRegistered, true},
      {"one IPv6 /64, one unknown code, 60 times", 60, [](int i) { return v6(1, 0, 0, i + 1); },
       [&](int) { return code(3); }, Kind::kUnknown, false},
  };
  for (const auto& c : cases) {
    GuessLimiter g({});
    for (int i = 0; i < c.tries; i++) {
      ASSERT_EQ(g.Check(c.from(i), c.codeOf(i), t0 + i * 1s), Verdict::kAllow) << c.name << " try " << i;
      g.RecordFailure(c.from(i), c.codeOf(i), t0 + i * 1s, c.kind);
    }
    // The user then types the host's new code.
    EXPECT_EQ(g.Check(c.from(0), "555444333", t0 + 5min) == Verdict::kBlocked, c.blocked) << c.name;
  }
}

// Unknown codes are not counted per code (only registered codes are guarded), and a repeat inside
// the window does not spend the server-wide budget either.
TEST(GuessLimiterTest, UnknownCodesAreNotGuardedAndRepeatsSpendNoBudget) {
  GuessLimiter::Limits l;
  l.globalBurst = 20;
  l.globalPerSecond = 0;
  GuessLimiter g(l);
  const std::string code = "123456789";
  for (int i = 0; i < 20; i++) g.RecordFailure(v4(10, i, 0, 1), code, t0, GuessLimiter::CodeKind::kUnknown);
  EXPECT_EQ(g.trackedCodes(), 0u);
  for (int i = 0; i < 100; i++) g.RecordFailure(v4(10, 0, 0, 1), code, t0 + 1s, GuessLimiter::CodeKind::kUnknown);
  EXPECT_FALSE(g.inLockdown(t0 + 1s));
  // The code's host registers: its helper, fresh, is admitted.
  EXPECT_EQ(g.Check(v4(198, 51, 100, 1), code, t0 + 2s), Verdict::kAllow);
  // A new code is a new guess: it takes the last token.
  g.RecordFailure(v4(10, 99, 0, 1), "987654321", t0 + 2s, GuessLimiter::CodeKind::kUnknown);
  EXPECT_TRUE(g.inLockdown(t0 + 2s));
}

// The window still applies: a repeat inside it is free, the same code once the first try has left
// the window counts again.
TEST(GuessLimiterTest, RepeatedUnknownCodeCountsAgainOutsideTheWindow) {
  GuessLimiter g({});
  const auto kind = GuessLimiter::CodeKind::kUnknown;
  g.RecordFailure("192.0.2.1", "100000000", t0, kind);
  for (int i = 1; i < 9; i++) g.RecordFailure("192.0.2.1", StrFormat("%09d", 100000000 + i), t0 + 20min, kind);
  g.RecordFailure("192.0.2.1", "100000000", t0 + 29min, kind);  // inside: nine guesses still
  EXPECT_EQ(g.Check("192.0.2.1", "", t0 + 29min), Verdict::kAllow);
  g.RecordFailure("192.0.2.1", "100000000", t0 + 31min, kind);  // the first left: counted again, nine
  g.RecordFailure("192.0.2.1", "100000000", t0 + 32min, kind);  // and now inside again: free
  EXPECT_EQ(g.Check("192.0.2.1", "", t0 + 32min), Verdict::kAllow);
  g.RecordFailure("192.0.2.1", "999999999", t0 + 33min, kind);  // the tenth guess in the window
  EXPECT_EQ(g.Check("192.0.2.1", "", t0 + 33min), Verdict::kBlocked);
}

// A key blocked again within a day is blocked twice as long each time, up to a day.
TEST(GuessLimiterTest, RepeatedBlocksDoubleUpToTheLimit) {
  GuessLimiter g({});
  const Clock::duration expected[] = {30min, 60min, 120min, 240min, 480min, 960min, 24h, 24h};
  TP now = t0;
  for (auto want : expected) {
    for (int i = 0; i < 10; i++) g.RecordFailure("192.0.2.1", "", now);
    EXPECT_EQ(g.Check("192.0.2.1", "", now + want - 1s), Verdict::kBlocked) << "block of " << want.count();
    now += want;
    EXPECT_NE(g.Check("192.0.2.1", "", now), Verdict::kBlocked) << "block of " << want.count();
  }
  // A day and more without a block forgets the past: the next block is the first again.
  now += 24h + 1s;
  for (int i = 0; i < 10; i++) g.RecordFailure("192.0.2.1", "", now);
  EXPECT_EQ(g.Check("192.0.2.1", "", now + 30min - 1s), Verdict::kBlocked);
  EXPECT_EQ(g.Check("192.0.2.1", "", now + 30min), Verdict::kAllow);
}

// Twenty failures against one code, from everywhere, do not lock out its real helper: the code then
// admits viewers without failures on record, one per guard interval, and nobody else.
TEST(GuessLimiterTest, GuardedCodeStillAdmitsACleanHelper) {
  GuessLimiter g({});
  const std::string code = "123456789";
  for (int i = 0; i < 20; i++) g.RecordFailure(v4(10, i, 0, 1), code, t0 + i * 1s);
  TP now = t0 + 30s;
  struct Step {
    std::string from;
    Clock::duration at;
    Verdict want;
  } steps[] = {
      {v4(10, 3, 0, 1), 0s, Verdict::kCodeGuarded},     // one of the guessers
      {v4(10, 3, 0, 77), 0s, Verdict::kCodeGuarded},    // a neighbour of one (its /24 has failures)
      {v4(198, 51, 100, 1), 0s, Verdict::kAllow},       // the helper
      {v4(198, 51, 100, 2), 1s, Verdict::kCodeGuarded}, // too soon after
      {v4(198, 51, 100, 2), 10s, Verdict::kAllow},
  };
  for (const auto& s : steps) EXPECT_EQ(g.Check(s.from, code, now + s.at), s.want) << s.from << " +" << s.at.count();
  // Other codes are not guarded; the guessers themselves are not blocked from them.
  EXPECT_EQ(g.Check(v4(10, 3, 0, 1), "987654321", now), Verdict::kAllow);
  // The guard lapses with the block period.
  EXPECT_EQ(g.Check(v4(10, 3, 0, 1), code, t0 + 19s + 30min), Verdict::kAllow);
}

// Past the server-wide budget, every address with a failure on record is refused; clean addresses
// still get through. Lockdowns that follow one another double.
TEST(GuessLimiterTest, ServerWideBudgetLocksDownAddressesWithFailures) {
  GuessLimiter::Limits l;
  l.globalBurst = 50;
  l.globalPerSecond = 0.1;
  l.lockdown = 1min;
  GuessLimiter g(l);
  // 50 addresses in 50 /24s, one failure each: no address or network is near its own threshold.
  for (int i = 0; i < 50; i++) g.RecordFailure(v4(10, i, 0, 1), "", t0);
  EXPECT_FALSE(g.inLockdown(t0));
  g.RecordFailure(v4(10, 50, 0, 1), "", t0);
  EXPECT_TRUE(g.inLockdown(t0));
  EXPECT_EQ(g.Check(v4(10, 7, 0, 1), "", t0 + 1s), Verdict::kLockdown);
  EXPECT_EQ(g.Check(v4(172, 16, 0, 1), "", t0 + 1s), Verdict::kAllow);
  EXPECT_EQ(g.Check(v4(10, 7, 0, 1), "", t0 + 1min), Verdict::kAllow);
  // Right after it the budget is still low (6 tokens back): the failures that use it up lock down for
  // twice as long.
  for (int i = 0; i < 5; i++) g.RecordFailure(v4(10, 60 + i, 0, 1), "", t0 + 1min);
  EXPECT_EQ(g.lockdowns(), 1u);
  g.RecordFailure(v4(10, 70, 0, 1), "", t0 + 1min);
  EXPECT_EQ(g.lockdowns(), 2u);
  EXPECT_EQ(g.Check(v4(10, 7, 0, 1), "", t0 + 1min + 2min - 1s), Verdict::kLockdown);
  EXPECT_EQ(g.Check(v4(10, 7, 0, 1), "", t0 + 1min + 2min), Verdict::kAllow);
}

// A full table never forgets a live guesser to make room: addresses it cannot track are refused until
// entries expire.
TEST(GuessLimiterTest, FullTableRefusesNewAddressesAndKeepsItsEntries) {
  GuessLimiter::Limits l;
  l.maxKeys = 100;
  l.block = 2h;
  GuessLimiter g(l);
  for (int i = 0; i < 10; i++) g.RecordFailure("192.0.2.1", "", t0);
  ASSERT_EQ(g.Check("192.0.2.1", "", t0), Verdict::kBlocked);
  for (int i = 0; i < 99; i++) g.RecordFailure(v4(10, i, 0, 1), "", t0 + 1s);
  EXPECT_EQ(g.tracked(AddrLevel::kV4Addr), 100u);
  for (int i = 0; i < 500; i++) g.RecordFailure(v4(172, 16 + i / 200, i % 200, 1), "", t0 + 2s);
  EXPECT_EQ(g.tracked(AddrLevel::kV4Addr), 100u);
  EXPECT_EQ(g.Check("192.0.2.1", "", t0 + 3s), Verdict::kBlocked);
  EXPECT_EQ(g.Check(v4(10, 5, 0, 1), "", t0 + 3s), Verdict::kAllow);     // tracked, under its limit
  EXPECT_EQ(g.Check("203.0.113.1", "", t0 + 3s), Verdict::kUntracked);  // no room to count it
  // The one-failure entries leave with the window, the blocked one stays.
  EXPECT_EQ(g.Check("203.0.113.1", "", t0 + 1s + 30min), Verdict::kAllow);
  EXPECT_LT(g.tracked(AddrLevel::kV4Addr), 100u);
  EXPECT_EQ(g.Check("192.0.2.1", "", t0 + 1s + 30min), Verdict::kBlocked);
}

// What an attacker gets in a day with the server's defaults, trying as fast as the server lets it.
// With 10,000 hosts online among 10^9 codes each try hits with p = 1e-5: less than one expected hit a
// day needs fewer than 100,000 admitted tries.
TEST(GuessLimiterTest, AttackerWithA48Or256AddressesExpectsUnderOneHitADay) {
  struct Case {
    const char* name;
    int addresses;                         // addresses tried each minute
    std::function<std::string(int, int)> addr;  // (minute, i) -> address
    int maxAdmitted;                       // what the thresholds allow, computed by hand
  } cases[] = {
      // A fresh /64 in a fresh /56 for every try: only the /48's 40 count. Blocks of 30 min, 1, 2, 4,
      // 8, 16 h start within the day: at most 7 rounds of 40.
      {"IPv6 /48", 30, [](int m, int i) { return v6(1, (m * 30 + i) % 256, (m * 30 + i) / 256 % 256, 1); }, 7 * 40},
      // 256 addresses in 256 different /24s: each address 10 a round, 7 rounds.
      {"256 IPv4 in 256 /24s", 256, [](int, int i) { return v4(10, i, 0, 1); }, 256 * 7 * 10},
      // 256 addresses of one /24: the /24's 30 a round.
      {"256 IPv4 in one /24", 256, [](int, int i) { return v4(10, 0, 0, i); }, 7 * 30},
  };
  for (const auto& c : cases) {
    GuessLimiter g({});
    int admitted = 0;
    for (int minute = 0; minute < 24 * 60; minute++) {
      TP now = t0 + minute * 1min;
      for (int i = 0; i < c.addresses; i++) {
        std::string a = c.addr(minute, i);
        if (g.Check(a, "", now) != Verdict::kAllow) continue;
        admitted++;
        g.RecordFailure(a, "", now);
      }
    }
    double expectedHits = admitted * 10'000.0 / 1e9;
    std::printf("%-22s %6d tries admitted in 24 h, %.4f expected hits\n", c.name, admitted, expectedHits);
    EXPECT_LE(admitted, c.maxAdmitted) << c.name;
    EXPECT_GT(admitted, 0) << c.name;
    EXPECT_LT(expectedHits, 1.0) << c.name;
  }
}

}  // namespace
}  // namespace corvane::rendezvous
