#include "server/ai/quota.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvane::rendezvous::ai {
namespace {

using namespace std::chrono;

SysTime at(int y, unsigned m, unsigned d, int hour = 12) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

TEST(QuotaTest, PeriodsAreUtcDaysAndCalendarMonths) {
  EXPECT_EQ(Quota::DayOf(at(1970, 1, 2, 0)), 1);
  EXPECT_EQ(Quota::DayOf(at(2026, 12, 15, 0)), Quota::DayOf(at(2026, 12, 15, 23)));
  EXPECT_EQ(Quota::DayOf(at(2026, 12, 16, 0)), Quota::DayOf(at(2026, 12, 15, 23)) + 1);
  // Months are numbered through, so December and the January after it differ by one.
  EXPECT_EQ(Quota::MonthOf(at(2026, 12, 31)) + 1, Quota::MonthOf(at(2027, 1, 1)));
  EXPECT_EQ(Quota::MonthOf(at(2026, 2, 1)), Quota::MonthOf(at(2026, 2, 28)));
}

TEST(QuotaTest, ComputerAllowanceIsDailyAndAddressAllowanceMonthly) {
  // Two calls a day for each computer, three a month for each address.
  Quota q({2, 3});
  auto day1 = at(2026, 3, 10);
  EXPECT_EQ(q.Take("pc1", "addr", day1), Quota::Verdict::kOk);
  EXPECT_EQ(q.Take("pc1", "addr", day1), Quota::Verdict::kOk);
  EXPECT_FALSE(q.HasLeft("pc1", day1));
  EXPECT_EQ(q.Take("pc1", "addr", day1), Quota::Verdict::kComputer);
  // The refused call counted nothing: the address has one call left.
  EXPECT_EQ(q.Take("pc2", "addr", day1), Quota::Verdict::kOk);
  EXPECT_EQ(q.Take("pc3", "addr", day1), Quota::Verdict::kAddress);
  // The address was at fault, so pc3 has lost nothing of its own allowance.
  EXPECT_TRUE(q.HasLeft("pc3", day1));
  // Next day: the computer may again, the address still may not (same month).
  auto day2 = at(2026, 3, 11);
  EXPECT_TRUE(q.HasLeft("pc1", day2));
  EXPECT_EQ(q.Take("pc1", "addr", day2), Quota::Verdict::kAddress);
  EXPECT_EQ(q.Take("pc1", "other", day2), Quota::Verdict::kOk);
  // Next month: both fresh.
  EXPECT_EQ(q.Take("pc2", "addr", at(2026, 4, 1)), Quota::Verdict::kOk);
}

TEST(QuotaTest, RefundGivesBackOnlyWithinThePeriod) {
  Quota q({1, 10});
  auto t = at(2026, 5, 5);
  ASSERT_EQ(q.Take("pc", "a", t), Quota::Verdict::kOk);
  q.Refund("pc", "a", t);
  EXPECT_EQ(q.Take("pc", "a", t), Quota::Verdict::kOk);
  // A refund on the next day does not lift the new day's count below zero or touch yesterday's.
  q.Refund("pc", "a", at(2026, 5, 6));
  // The count for 5 May is still 1, so the late refund gave nothing back.
  EXPECT_EQ(q.Take("pc", "a", t), Quota::Verdict::kComputer);
  q.Refund("nobody", "nowhere", t);
  // Had the refund created a count for 6 May, it would show here; unknown names are ignored in the
  // same way.
  EXPECT_EQ(q.Take("pc", "a", at(2026, 5, 6)), Quota::Verdict::kOk);
}

TEST(QuotaTest, ZeroAllowanceRefusesEverything) {
  Quota q({0, 10});
  EXPECT_EQ(q.Take("pc", "a", at(2026, 1, 1)), Quota::Verdict::kComputer);
  EXPECT_FALSE(q.HasLeft("pc", at(2026, 1, 1)));
}

// Each row: calls from addresses, the address allowance, how many of them are counted.
struct NetCase {
  const char* name;
  std::vector<std::string> from;
  int perAddress;
  int served;
};

TEST(QuotaTest, WiderIpv6NetworksHaveTheirOwnAllowance) {
  // `each` addresses in each of `nets` /64s of net48, whose fourth groups are first, first + step, ...
  auto spread = [](const std::string& net48, int first, int step, int nets, int each) {
    std::vector<std::string> out;
    for (int n = 0; n < nets; n++) {
      char group[8];
      snprintf(group, sizeof group, "%x", first + n * step);
      for (int i = 0; i < each; i++) out.push_back(net48 + ":" + group + "::" + std::to_string(i + 1));
    }
    return out;
  };
  const NetCase cases[] = {
      // The attack: one /48, 20 of its /64s, 6 calls each, allowance 6. A /48 gets four allowances.
      {"one /48 over 20 /64s in 20 /56s", spread("2001:db8:aa", 0, 0x100, 20, 6), 6, 24},
      // A /56 gets two: /64s whose fourth groups differ in the low byte only share one /56.
      {"one /48 over 20 /64s in one /56", spread("2001:db8:aa", 0x100, 1, 20, 6), 6, 12},
      {"one /64 of many addresses", spread("2001:db8:cc", 1, 1, 1, 10), 6, 6},
      {"IPv4 addresses of one /24 each have their own",
       {"198.51.100.1", "198.51.100.1", "198.51.100.2", "198.51.100.2", "198.51.100.3"}, 1, 3},
      {"IPv4-mapped IPv6 is its IPv4 address", {"::ffff:192.0.2.9", "192.0.2.9", "::ffff:192.0.2.9"}, 2, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Quota q(Quota::ForAddress(1'000'000, tc.perAddress));
    int served = 0, i = 0;
    for (const auto& ip : tc.from) {
      // Every call from a computer of its own: only the address keys limit.
      if (q.Take("pc" + std::to_string(i++), ip, at(2026, 7, 1)) == Quota::Verdict::kOk) served++;
    }
    EXPECT_EQ(served, tc.served);
  }
}

TEST(QuotaTest, RefundGivesBackEveryAddressLevel) {
  Quota q(Quota::ForAddress(100, 1));
  const auto t = at(2026, 8, 1);
  ASSERT_EQ(q.Take("pc", "2001:db8:1:1::1", t), Quota::Verdict::kOk);
  EXPECT_EQ(q.Take("pc", "2001:db8:1:1::2", t), Quota::Verdict::kAddress);
  q.Refund("pc", "2001:db8:1:1::1", t);
  // The /64 and its wider networks all have their call back: the /48 takes four, one per /56.
  for (int n = 1; n <= 4; n++) EXPECT_EQ(q.Take("pc", "2001:db8:1:" + std::to_string(n) + "00::1", t), Quota::Verdict::kOk) << n;
  EXPECT_EQ(q.Take("pc", "2001:db8:1:500::1", t), Quota::Verdict::kAddress);
}

}  // namespace
}  // namespace corvane::rendezvous::ai
