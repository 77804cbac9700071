// POSIX: a dangling symbolic link holds its name.
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/names.h"
#include "files_test_util.h"

namespace corvane::files {
namespace {

using testing::TempDir;

TEST(UniqueName, ADanglingLinkCountsAsTaken) {
  TempDir d;
  ASSERT_EQ(::symlink("/nonexistent/target", (d / "x.txt").c_str()), 0);
  EXPECT_EQ(uniqueName(d.path(), "x.txt"), "x (1).txt");
}

}  // namespace
}  // namespace corvane::files
