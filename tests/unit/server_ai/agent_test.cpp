/*
 * Exercises the store of agent tasks, whose limits are a total, a number for each computer and an
 * idle time. Create hands out an id, and Find returns the task only when that id comes with the
 * computer it was made for. Time is an argument, so idle expiry needs no waiting.
 */
#include "server/ai/agent.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous::ai {
namespace {

using namespace std::chrono_literals;

AgentTask task(const std::string& computer) {
  AgentTask t;
  t.computer = computer;
  return t;
}

TEST(AgentTasksTest, TasksBelongToTheirComputerAndExpireWhenIdle) {
  AgentTasks tasks(10, 2, 60s);
  auto t0 = Clock::time_point{} + 1000s;
  auto id = tasks.Create(task("pc1"), t0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(tasks.Find(*id, "pc2", t0), nullptr);
  ASSERT_NE(tasks.Find(*id, "pc1", t0 + 50s), nullptr);
  // Using it moved its idle clock.
  ASSERT_NE(tasks.Find(*id, "pc1", t0 + 100s), nullptr);
  // The last use was at t0 + 100s, so 60s of idleness end at t0 + 160s.
  EXPECT_EQ(tasks.Find(*id, "pc1", t0 + 161s), nullptr);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(AgentTasksTest, BusyTasksDoNotExpire) {
  AgentTasks tasks(10, 2, 60s);
  auto t0 = Clock::time_point{} + 1000s;
  auto id = tasks.Create(task("pc1"), t0);
  tasks.Find(*id, "pc1", t0)->busy = true;
  EXPECT_NE(tasks.Find(*id, "pc1", t0 + 600s), nullptr);
}

TEST(AgentTasksTest, LimitsPerComputerAndInTotal) {
  AgentTasks tasks(3, 2, 60s);
  auto t0 = Clock::time_point{} + 1000s;
  auto a = tasks.Create(task("pc1"), t0);
  auto b = tasks.Create(task("pc1"), t0);
  EXPECT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Two of three places are taken, but pc1 has reached its own limit of 2.
  EXPECT_FALSE(tasks.Create(task("pc1"), t0).has_value());
  EXPECT_TRUE(tasks.Create(task("pc2"), t0).has_value());
  // pc3 has no task yet; here the total of 3 refuses it.
  EXPECT_FALSE(tasks.Create(task("pc3"), t0).has_value());
  tasks.Remove(*a);
  EXPECT_TRUE(tasks.Create(task("pc3"), t0).has_value());
  // Idle tasks make room.
  EXPECT_TRUE(tasks.Create(task("pc4"), t0 + 120s).has_value());
}

}  // namespace
}  // namespace corvane::rendezvous::ai
