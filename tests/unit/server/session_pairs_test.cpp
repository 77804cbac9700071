/*
 * Drives a table that leads from a viewer key and a code to a computer's name, with every moment
 * passed in by the test, so that expiry is checked without sleeping. Add stores a pair and HostOf
 * finds it only under the same two keys. Each test builds its own table from a capacity and a
 * lifetime, so no state passes between tests.
 */
#include "server/session_pairs.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous {
namespace {

using namespace std::chrono_literals;
using Clock = SessionPairs::Clock;

TEST(SessionPairs, OnlyThePairThatPassedGetsTheComputer) {
  SessionPairs p(10, 24h);
  const auto t0 = Clock::time_point{} + 1h;
  p.Add("helper", "123456789", "desk", t0);
  struct Case {
    const char* name;
    const char* viewer;
    const char* code;
    std::optional<std::string> want;
  } cases[] = {
      {"the viewer that connected", "helper", "123456789", "desk"},
      {"another viewer with the same code", "stranger", "123456789", std::nullopt},
      {"the same viewer, another code", "helper", "987654321", std::nullopt},
      {"empty viewer key", "", "123456789", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p.HostOf(c.viewer, c.code, t0 + 1min), c.want) << c.name;
}

TEST(SessionPairs, ExpiresAfterItsLifetimeAndARepeatRenews) {
  SessionPairs p(10, 24h);
  const auto t0 = Clock::time_point{} + 1h;
  p.Add("helper", "123456789", "desk", t0);
  p.Add("other", "111111111", "laptop", t0);
  p.Add("helper", "123456789", "desk2", t0 + 12h);  // a later session; the code now belongs to desk2
  // A pair is gone at the exact end of its lifetime: the one from t0 ends at t0 + 24h, the renewed
  // one at t0 + 36h.
  EXPECT_EQ(p.HostOf("other", "111111111", t0 + 24h), std::nullopt);
  EXPECT_EQ(p.HostOf("helper", "123456789", t0 + 24h), "desk2");
  EXPECT_EQ(p.HostOf("helper", "123456789", t0 + 36h), std::nullopt);
  EXPECT_EQ(p.size(), 0u);
}

TEST(SessionPairs, FullTableDropsThePairNearestExpiry) {
  SessionPairs p(3, 24h);
  const auto t0 = Clock::time_point{} + 1h;
  // The fourth and fifth viewers push out v0 and v1, whose entries end first. The lookups at t0 +
  // 10min are far inside 24h, so age can't explain a miss.
  for (int i = 0; i < 5; i++) p.Add("v" + std::to_string(i), "123456789", "desk", t0 + std::chrono::minutes(i));
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.HostOf("v0", "123456789", t0 + 10min), std::nullopt);
  EXPECT_EQ(p.HostOf("v1", "123456789", t0 + 10min), std::nullopt);
  for (int i = 2; i < 5; i++) EXPECT_EQ(p.HostOf("v" + std::to_string(i), "123456789", t0 + 10min), "desk") << i;
}

}  // namespace
}  // namespace corvane::rendezvous
