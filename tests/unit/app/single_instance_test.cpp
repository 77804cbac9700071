// One serving instance per data directory and role: a second holder is refused until the first goes.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstGoes) {
  const fs::path base = fs::temp_directory_path() / ("corvane-si-" + std::to_string(testing::ProcessId()));
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  const std::string a = (base / "a").string(), b = (base / "b").string();
  {
    SingleInstance first;
    ASSERT_TRUE(first.Acquire(a, false));
    EXPECT_TRUE(first.held());
    SingleInstance second;
    EXPECT_FALSE(second.Acquire(a, false));
    EXPECT_FALSE(second.held());
    // The agent's lock and another data directory are separate instances.
    SingleInstance agent, other;
    EXPECT_TRUE(agent.Acquire(a, true));
    EXPECT_TRUE(other.Acquire(b, false));
    SingleInstance secondAgent;
    EXPECT_FALSE(secondAgent.Acquire(a, true));
  }
  SingleInstance later;
  EXPECT_TRUE(later.Acquire(a, false));
  fs::remove_all(base);
}

}  // namespace
}  // namespace corvane
