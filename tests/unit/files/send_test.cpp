/*
 * Runs the sending side of a transfer against a recorded wire instead of a peer, and checks which
 * messages and bytes come out. Most tests put files in a temporary folder, pass the paths to the
 * fixture's send, which blocks until the job is over, and compare the recorded lines and the
 * content gathered per file id. The onFX and onData hooks run inside the senders, so a test can
 * change a file or cancel at a fixed point of the job. One test brings its own senders to make one
 * fail, and the last calls the folder walk directly.
 */
#include "files/send.h"

#include <gtest/gtest.h>

#include "files/listing.h"
#include "files_test_util.h"
#include "os_test_util.h"
#include "send_test_util.h"

namespace corvane::files {
namespace {

using testing::RandomBytes;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST_F(SendPathsTest, EdgeCases) {
  // An empty list of paths is a valid job: it still sends "start" and "done", so the peer sees it
  // finish.
  Wire empty;
  ASSERT_TRUE(send(empty, {}).has_value());
  EXPECT_EQ(empty.lines, (std::vector<std::string>{"start total=0 count=0", "done"}));

  TempDir d;
  Wire missing;
  // The missing path fails the job before "start", so the error is the one message sent.
  auto st = send(missing, {d / "nope"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(missing.lines, (std::vector<std::string>{"error lstat " + AbsClean(d / "nope") + ": " +
                                                     corvane::testing::MissingFileText()}));
}

TEST_F(SendPathsTest, LargeFileInFullChunksByteForByte) {
  TempDir d;
  std::string big = RandomBytes(3 * kChunkSize + 123, 5);
  WriteFile(d / "big", big);
  Wire w;
  size_t chunks = 0;
  // The recorded lines fold consecutive data messages into one "data", so the hook has to count
  // them: 3 full chunks and one of 123 bytes make 4.
  w.onData = [&] { chunks++; };
  ASSERT_TRUE(send(w, {d / "big"}).has_value());
  EXPECT_EQ(chunks, 4u);
  ASSERT_EQ(w.content.size(), 1u);
  EXPECT_TRUE(w.content.begin()->second == big);
}

// Reads run ahead of the sends in batches of many chunks: content that spans several batches arrives
// whole and in order. A file never sends more than the size its "begin" announced, however it grows
// while it is sent (the receiver refuses anything beyond it); one that shrinks sends what is left.
TEST_F(SendPathsTest, ReadAheadAcrossBatchesKeepsOrderAndStopsAtTheAnnouncedSize) {
  TempDir d;
  std::string big = RandomBytes(40 * kChunkSize + 7, 9);
  WriteFile(d / "big", big);
  Wire w;
  size_t chunks = 0;
  w.onData = [&] {
    // Runs once, during the first data message. The temporary stream closes at the end of the
    // statement, so the 3 extra chunks are in the file before the sender goes on. The count must
    // still be 40 full chunks plus one of 7 bytes.
    if (chunks++ == 0) std::ofstream(d / "big", std::ios::app | std::ios::binary) << std::string(3 * kChunkSize, 'g');
  };
  ASSERT_TRUE(send(w, {d / "big"}).has_value());
  EXPECT_EQ(chunks, 41u);
  ASSERT_EQ(w.content.size(), 1u);
  EXPECT_TRUE(w.content.begin()->second == big);
  EXPECT_EQ(w.lines.back(), "done");
}

TEST_F(SendPathsTest, AFileThatChangesSizeWhileSentSendsAtMostItsAnnouncedSize) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // run at the file's "begin"
    std::string want;
  };
  const std::vector<Case> cases = {
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << " and more"; }, "first"},
      {"grows by megabytes", [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(3 << 20, 'm'); },
       "first"},
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 2); }, "fi"},
  };
  for (const auto& c : cases) {
    TempDir d;
    WriteFile(d / "log", "first");
    Wire w;
    // "begin" has already fixed the size when this runs, so the change falls between the
    // announcement and the end of the file.
    w.onFX = [&](const FX& m) {
      if (m.op == "begin") c.change(d / "log");
    };
    ASSERT_TRUE(send(w, {d / "log"}).has_value()) << c.what;
    EXPECT_EQ(w.fx[0].total, 5) << c.what;
    // The announced 5 stands even when the file shrinks to 2 bytes and only "fi" follows.
    EXPECT_EQ(w.fx[1].size, 5) << c.what;
    EXPECT_EQ(w.content.begin()->second, c.want) << c.what;
    EXPECT_EQ(w.lines.back(), "done") << c.what;
  }
}

TEST_F(SendPathsTest, CancelStopsBeforeTheNextReadWithNothingMoreSent) {
  TempDir d;
  WriteFile(d / "big", RandomBytes(10 * kChunkSize, 1));
  WriteFile(d / "after", "x");
  Wire w;
  auto ctx = Context::Root(io.executor());
  size_t chunks = 0;
  w.onData = [&] {
    // Cancels from inside the second data message. That message still completes, and the job stops
    // before a third.
    if (++chunks == 2) ctx->Cancel();
  };
  auto st = send(w, {d / "big", d / "after"}, ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCode::kCancelled));
  EXPECT_EQ(chunks, 2u);
  EXPECT_EQ(w.lines, (std::vector<std::string>{"start total=655361 count=2", "begin big 655360", "data"}));
}

TEST_F(SendPathsTest, ASenderFailureEndsTheJobSilently) {
  TempDir d;
  WriteFile(d / "a", "1");
  WriteFile(d / "b", "2");
  std::vector<std::string> ops;
  auto sendJSON = [&](const FX& m) -> Task<Status> {
    ops.push_back(m.op);
    // The op is recorded before the failure is returned, so the list ends with the first "end". No
    // "error" follows it, and file b is not begun.
    if (m.op == "end") co_return Error("broken pipe");
    co_return Ok();
  };
  auto sendData = [](std::span<const uint8_t>) -> Task<Status> { co_return Ok(); };
  auto ctx = Context::Root(io.executor());
  auto st = RunSync(io.executor(), SendPaths(ctx, "j", {d / "a", d / "b"}, sendJSON, sendData));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "broken pipe");
  EXPECT_EQ(ops, (std::vector<std::string>{"start", "begin", "end"}));
}

TEST(Walk, ChosenFolderNameIsTheFirstPartAndTotalsAddUp) {
  TempDir d;
  WriteFile(d / "x/y/z.txt", "1234");
  WriteFile(d / "x/w.txt", "12");
  int64_t total = 0;
  auto items = Walk({d / "x/"}, total);
  ASSERT_TRUE(items.has_value());
  std::vector<std::string> rels;
  for (const auto& i : *items) rels.push_back(i.rel + (i.dir ? "/" : ""));
  // Files and folders are sorted together by name, so w.txt comes before y/. The trailing slash of
  // the chosen path does not empty the first part.
  EXPECT_EQ(rels, (std::vector<std::string>{"x/", "x/w.txt", "x/y/", "x/y/z.txt"}));
  EXPECT_EQ(total, 6);
  EXPECT_EQ((*items)[3].abs, AbsClean(d / "x/y/z.txt"));
}

}  // namespace
}  // namespace corvane::files
