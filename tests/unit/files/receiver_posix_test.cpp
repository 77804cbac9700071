// POSIX: symbolic links planted in and around the destination, and a write that fails on the file
// size limit.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "files/names.h"
#include "files/receiver.h"
#include "files_test_util.h"
#include "receiver_test_util.h"

namespace corvane::files {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(Receiver, NothingIsWrittenThroughLinksOutOfTheDestination) {
  TempDir d, outside;
  WriteFile(outside / "secret", "untouched");
  // Links planted in the destination under the names the job would use.
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "Photos").c_str()), 0);
  // Only the partial name of f.txt is taken here, not f.txt itself. That is enough to move the
  // file to "f (1).txt", since data is first written under the partial name.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (d / "f.txt.hvpart").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (d / "g.txt").c_str()), 0);
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "Photos")).has_value());
  // The path still says "Photos", but the job's mkdir was given "Photos (1)" because the link
  // holds the plain name. Later paths of the job have to follow that choice, or this file would
  // land in the outside folder.
  f.file(1, "Photos/secret", "overwritten?");
  f.file(2, "f.txt", "data f");
  f.file(3, "g.txt", "data g");
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  EXPECT_EQ(ReadFile(outside / "secret"), "untouched");
  EXPECT_EQ(Tree(outside.path()), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadFile(d / "Photos (1)/secret"), "overwritten?");
  EXPECT_EQ(ReadFile(d / "f (1).txt"), "data f");
  EXPECT_EQ(ReadFile(d / "g (1).txt"), "data g");
}

TEST(Receiver, WriteFailureAbortsTheJobAndDeletesThePartialFile) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(sized(op("begin", "big", 1), 5000)).has_value());
  // A file-size limit makes the next write fail the way a full disk does.
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignoring it makes
  // the write fail with EFBIG, which reads "File too large".
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Lower than the 5000 bytes of the chunk, so the file cannot be written whole. Only the soft
  // limit changes, which lets the old one be restored.
  lim.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  // The result is kept and checked after the limit and signal handler are restored, so that a
  // failing assertion cannot leave them in place for later tests.
  auto [job, st] = f.rx.Data(chunk(1, std::string(5000, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  EXPECT_EQ(job, "j1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "File too large");
  EXPECT_EQ(f.reports.back().err, "File too large");
  EXPECT_TRUE(Tree(d.path()).empty());
  EXPECT_FALSE(f.rx.HasJob("j1"));
}

TEST(Receiver, ALinkPlantedInsideTheTreeIsNotFollowed) {
  TempDir d, outside;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "P/sub")).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "P/other")).has_value());
  // Works because P/sub is still empty; the link then takes the place of a folder the job made
  // itself.
  fs::remove(d / "P/sub");
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "P/sub").c_str()), 0);
  // The begin must fail when it reaches the link, before any file is created behind it. "Not a
  // directory" is the system's text for ENOTDIR, and the failure ends the whole job.
  auto st = f.rx.Handle(sized(op("begin", "P/sub/x.txt", 1), 3));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Not a directory");
  EXPECT_TRUE(Tree(outside.path()).empty());
  EXPECT_FALSE(f.rx.HasJob("j1"));
}

}  // namespace
}  // namespace corvane::files
