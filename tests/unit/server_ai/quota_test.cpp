/*
 * Checks two separate limits on AI calls: Quota counts them over a day or a month, and CallGate
 * bounds how many run at once. Take tests both allowances before it counts, and Refund returns a
 * call that was counted. The date is always an argument, so periods change without waiting. A gate
 * slot is held by the object Try returns and ends with it.
 */
#include "server/ai/quota.h"

#include <gtest/gtest.h>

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

TEST(CallGateTest, LimitsTotalAndPerComputerAndReleasesOnDestruction) {
  // At most three calls in total and two for one computer.
  CallGate g(3, 2);
  auto a1 = g.Try("a");
  auto a2 = g.Try("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(g.Try("a"));
  auto b1 = g.Try("b");
  EXPECT_TRUE(b1);
  // c has none running, but a1, a2 and b1 fill the gate.
  EXPECT_FALSE(g.Try("c"));
  EXPECT_EQ(g.running(), 3);
  {
    // Moving hands the slot over and leaves a1 empty, so it is released once, at the end of this
    // block, and running goes from 3 to 2.
    auto moved = std::move(a1);
    EXPECT_FALSE(a1);
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(g.running(), 2);
  auto a3 = g.Try("a");
  EXPECT_TRUE(a3);
  EXPECT_FALSE(g.Try("c"));
}

}  // namespace
}  // namespace corvane::rendezvous::ai
