// The benchmark's frame trace: one line per stage, wall-clock microseconds, nothing when off.
#include "core/frame_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "os_test_util.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Null is how a trace that is off shows itself: a missing path, an empty one and one in a folder
// that does not exist give the same result.
TEST(FrameTrace, IsOffWithoutAPathOrWithOneThatCannotBeOpened) {
  EXPECT_EQ(FrameTrace::Open(nullptr), nullptr);
  EXPECT_EQ(FrameTrace::Open(""), nullptr);
  EXPECT_EQ(FrameTrace::Open("/nonexistent-perf-dir/trace.txt"), nullptr);
}

TEST(FrameTrace, WritesSeqStageAndWallClockMicrosecondsInOrder) {
  // The process id keeps test processes running side by side off each other's file, and the
  // removal clears leftovers that would upset the line count.
  const std::string path = ::testing::TempDir() + "perf-frame-trace-" + std::to_string(testing::ProcessId()) + ".txt";
  std::remove(path.c_str());
  std::unique_ptr<FrameTrace> t(FrameTrace::Open(path.c_str()));
  ASSERT_NE(t, nullptr);
  const auto now = Clock::now();
  t->Mark(7, "captured", now);
  t->Mark(7, "sent", now + 1500us);
  // Destroying the trace before reading means the test does not depend on when lines are flushed.
  t.reset();

  std::ifstream in(path);
  std::vector<std::tuple<uint32_t, std::string, long long>> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    uint32_t seq = 0;
    std::string stage;
    long long us = 0;
    ASSERT_TRUE(l >> seq >> stage >> us) << line;
    lines.emplace_back(seq, stage, us);
  }
  std::remove(path.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::get<0>(lines[0]), 7u);
  EXPECT_EQ(std::get<1>(lines[0]), "captured");
  EXPECT_EQ(std::get<1>(lines[1]), "sent");
  // 1500 is a whole number of microseconds, so cutting off the fraction in now shifts both marks
  // equally and the difference stays exact.
  EXPECT_EQ(std::get<2>(lines[1]) - std::get<2>(lines[0]), 1500);
  const long long wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LT(std::abs(wall - std::get<2>(lines[0])), 5'000'000) << "not wall-clock time";
}

}  // namespace
}  // namespace corvane
