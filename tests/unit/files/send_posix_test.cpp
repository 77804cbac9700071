// POSIX: the walk's order, with a symbolic link that is skipped.
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/send.h"
#include "files_test_util.h"
#include "send_test_util.h"

namespace corvane::files {
namespace {

using testing::RandomBytes;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

class SendWalkPosixTest : public SendPathsTest {};

TEST_F(SendWalkPosixTest, WalkOrderFoldersBeforeContentsBytewise) {
  TempDir d;
  WriteFile(d / "Photos/a.jpg", "AAA");
  WriteFile(d / "Photos/Sub/b.txt", "BB");
  fs::create_directories(d / "Photos/Empty");
  WriteFile(d / "Photos/zero", "");
  // The link's target lies outside the tree. The expected lines below hold no entry for it,
  // neither as a file nor under its target's name.
  ASSERT_EQ(::symlink("/etc/passwd", (d / "Photos/link").c_str()), 0);
  WriteFile(d / "single.bin", "S");
  Wire w;
  std::vector<std::string> prog;
  ASSERT_TRUE(send(w, {d / "Photos", d / "single.bin"}, nullptr, &prog).has_value());
  // The total is 3 + 2 + 0 + 1 = 6 bytes, the count 3 folders plus 4 files. A folder precedes what
  // it holds, and siblings go in byte order: "Empty", "Sub", "a.jpg", "zero", since capitals sort
  // before small letters.
  EXPECT_EQ(w.lines, (std::vector<std::string>{
                         "start total=6 count=7", "mkdir Photos", "mkdir Photos/Empty", "mkdir Photos/Sub",
                         "begin Photos/Sub/b.txt 2", "data", "end", "begin Photos/a.jpg 3", "data", "end",
                         "begin Photos/zero 0", "end", "begin single.bin 1", "data", "end", "done"}));
  // File ids rise and each file's bytes arrive under its own id.
  std::vector<uint32_t> fids;
  for (const auto& m : w.fx)
    if (m.op == "begin") fids.push_back(m.fid);
  ASSERT_EQ(fids.size(), 4u);
  for (size_t i = 1; i < fids.size(); i++) EXPECT_GT(fids[i], fids[i - 1]);
  EXPECT_EQ(w.content[fids[0]], "BB");
  EXPECT_EQ(w.content[fids[1]], "AAA");
  // An empty file gets "begin" and "end" but no data message. count() looks without inserting,
  // which [] would not.
  EXPECT_EQ(w.content.count(fids[2]), 0u);
  ASSERT_FALSE(prog.empty());
  // The last report carries an empty rel, hence the trailing space.
  EXPECT_EQ(prog.back(), "6/6 ");
}

}  // namespace
}  // namespace corvane::files
