#include "server/registry.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "server/protocol.h"

namespace corvane::rendezvous {
namespace {

// Hands out the given codes in order, so tests can force collisions.
HostRegistry::CodeSource scripted(std::deque<std::string> codes) {
  auto q = std::make_shared<std::deque<std::string>>(std::move(codes));
  return [q] {
    std::string c = q->front();
    q->pop_front();
    return c;
  };
}

TEST(RegistryTest, FreshCodesSkipCodesInUse) {
  HostRegistry r(scripted({"111111111", "111111111", "111111111", "222222222"}));
  auto a = r.Register(1, "", false, "fp-a");
  auto b = r.Register(2, "", false, "fp-b");
  EXPECT_EQ(a.code, "111111111");
  EXPECT_EQ(b.code, "222222222");
  EXPECT_FALSE(a.kept);
  EXPECT_EQ(r.size(), 2u);
}

TEST(RegistryTest, ValidClaimKeepsTheCodeWhenFree) {
  HostRegistry r(scripted({"999999999"}));
  auto back = r.Register(7, "123456789", true, "fp-a");
  EXPECT_EQ(back.code, "123456789");
  EXPECT_TRUE(back.kept);
  EXPECT_FALSE(back.replaced);
  EXPECT_EQ(r.Holder("123456789"), 7u);
}

TEST(RegistryTest, ClaimWithoutValidTokenGetsAFreshCode) {
  HostRegistry r(scripted({"999999999"}));
  auto res = r.Register(7, "123456789", false, "fp-a");
  EXPECT_EQ(res.code, "999999999");
  EXPECT_FALSE(res.kept);
  EXPECT_FALSE(r.Holder("123456789").has_value());
}

TEST(RegistryTest, SameMachineReplacesItsStaleConnection) {
  HostRegistry r(scripted({"123456789"}));
  r.Register(1, "", false, "fp-a");
  auto again = r.Register(2, "123456789", true, "fp-a");
  EXPECT_EQ(again.code, "123456789");
  EXPECT_EQ(again.replaced, 1u);
  EXPECT_EQ(r.Holder("123456789"), 2u);
  // The stale connection's late release must not take the code from the new one.
  EXPECT_FALSE(r.Release(1, "123456789"));
  EXPECT_EQ(r.Holder("123456789"), 2u);
  EXPECT_TRUE(r.Release(2, "123456789"));
  EXPECT_EQ(r.size(), 0u);
}

TEST(RegistryTest, AnotherMachineNeverGetsALiveHostsCode) {
  HostRegistry r(scripted({"123456789", "555555555"}));
  r.Register(1, "", false, "fp-a");
  // Even a claim that passed the token check (the code was this machine's before a restart) loses to
  // the live holder.
  auto other = r.Register(2, "123456789", true, "fp-b");
  EXPECT_EQ(other.code, "555555555");
  EXPECT_FALSE(other.kept);
  EXPECT_FALSE(other.replaced);
  EXPECT_EQ(r.Holder("123456789"), 1u);
}

TEST(RegistryTest, RandomCodesAreNineDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string c = HostRegistry::RandomCode();
    EXPECT_TRUE(IsHostCode(c)) << c;
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 195u);
}

}  // namespace
}  // namespace corvane::rendezvous
