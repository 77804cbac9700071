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

// Names that Windows would store under another name are plain names here.
TEST(SafeRelPosix, TrailingDotsAndSpacesStay) {
  EXPECT_EQ(*safeRel("..."), std::vector<std::string>{"..."});
  EXPECT_EQ(*safeRel(" spaced name /CON"), (std::vector<std::string>{" spaced name ", "CON"}));
}

}  // namespace
}  // namespace corvane::files
