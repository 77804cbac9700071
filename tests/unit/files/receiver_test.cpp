/*
 * Drives a Receiver through whole transfer jobs and checks what ends up on disk, which errors come
 * back and which reports are sent. A job is registered with Expect, opened by "start", filled by
 * "mkdir" and by "begin", data and "end" for each file id, and closed by "done" or an abort. The
 * order matters: without Expect, the first messages are refused. Data goes to a partial file that
 * gets its final name at "end", so the tests look for leftovers after each failure. The fixture
 * supplies the messages' receiver, a clock moved by hand and the list of reports.
 */
#include "files/receiver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/encoding.h"
#include "core/strings.h"
#include "files/names.h"
#include "files_test_util.h"
#include "os_test_util.h"
#include "receiver_test_util.h"

namespace corvane::files {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(Receiver, TreesLandUnderFreeTopLevelNames) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // in dest before the job ("/" suffix: folder)
    std::vector<std::pair<std::string, std::string>> items;  // rel, content ("/" content: mkdir)
    std::vector<std::string> want;  // the tree of dest afterwards
  };
  // A renamed top-level folder keeps its new name for the rest of the job, which is why the second
  // "Photos" merges into "Photos (1)" and not into a "Photos (2)". Files do not merge: "a?b" and
  // "a*b" both clean up to "a_b", and the second gets a number. A leftover "f.txt.hvpart" blocks
  // "f.txt" too, as both names have to be free.
  const std::vector<Case> cases = {
      {"clashing folder gets (1); a second chosen folder of the same name merges into it",
       {"Photos/"},
       {{"Photos", "/"}, {"Photos/a.jpg", "A"}, {"Photos", "/"}, {"Photos/b.jpg", "B"}},
       {"Photos (1)/", "Photos (1)/a.jpg", "Photos (1)/b.jpg", "Photos/"}},
      {"report.pdf becomes report (2).pdf", {"report.pdf", "report (1).pdf"}, {{"report.pdf", "new"}},
       {"report (1).pdf", "report (2).pdf", "report.pdf"}},
      {"a?b and a*b both become a_b, the second numbered", {}, {{"a?b", "1"}, {"a*b", "2"}}, {"a_b", "a_b (1)"}},
      {"a drive prefix stays a plain folder name", {}, {{"C:/Windows/x", "x"}}, {"C_/", "C_/Windows/", "C_/Windows/x"}},
      {"empty folders and empty files", {}, {{"E", "/"}, {"E/sub", "/"}, {"E/empty.txt", ""}},
       {"E/", "E/empty.txt", "E/sub/"}},
      {"a partial file of the same name is not reused", {"f.txt.hvpart"}, {{"f.txt", "data"}},
       {"f (1).txt", "f.txt.hvpart"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& p : c.present) {
      if (p.back() == '/') fs::create_directories(d / p);
      else WriteFile(d / p, "old");
    }
    Fixture f;
    ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
    ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
    // Each file gets its own id, and folders use none.
    uint32_t fid = 1;
    for (const auto& [rel, content] : c.items) {
      if (content == "/") ASSERT_TRUE(f.rx.Handle(op("mkdir", rel)).has_value()) << c.what;
      else f.file(fid++, rel, content);
    }
    ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
    EXPECT_EQ(Tree(d.path()), c.want) << c.what;
    EXPECT_FALSE(f.rx.HasJob("j1"));
  }
}

TEST(Receiver, ContentIsWrittenInOrderAndExistingFilesAreKept) {
  TempDir d;
  WriteFile(d / "doc.txt", "original");
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  // The announced 13 bytes are the three chunks below: 4 + 4 + 5.
  ASSERT_TRUE(f.rx.Handle(sized(op("begin", "doc.txt", 7), 13)).has_value());
  // The free name is chosen at "begin", but until "end" only the partial file exists, so nobody
  // sees an incomplete file under the final name.
  EXPECT_TRUE(fs::exists(d / "doc (1).txt.hvpart"));
  EXPECT_FALSE(fs::exists(d / "doc (1).txt"));
  for (const char* part : {"one ", "two ", "three"}) EXPECT_TRUE(f.rx.Data(chunk(7, part)).second.has_value());
  ASSERT_TRUE(f.rx.Handle(op("end", "", 7)).has_value());
  EXPECT_EQ(ReadFile(d / "doc (1).txt"), "one two three");
  EXPECT_EQ(ReadFile(d / "doc.txt"), "original");
  EXPECT_FALSE(fs::exists(d / "doc (1).txt.hvpart"));
}

TEST(Receiver, RejectedPathsAbortTheJob) {
  for (const std::string rel : {"", "/x", "../x", "a/../b", "a//b", "a/./b", "a/", "."}) {
    for (const std::string o : {"mkdir", "begin"}) {
      TempDir d;
      Fixture f;
      ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
      ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
      // Leaves one finished and one open file, so that the abort has something to keep and
      // something to delete.
      f.file(1, "kept.txt", "k");
      ASSERT_TRUE(f.rx.Handle(op("begin", "partial.txt", 2)).has_value());
      // Id 3 is not in use, so the path is the only reason for a refusal.
      auto st = f.rx.Handle(op(o, rel, 3));
      ASSERT_FALSE(st.has_value()) << o << " " << rel;
      EXPECT_EQ(st.error().text(), "invalid path " + Quote(rel));
      EXPECT_FALSE(f.rx.HasJob("j1"));
      ASSERT_FALSE(f.reports.empty());
      EXPECT_TRUE(f.reports.back().done);
      EXPECT_EQ(f.reports.back().err, "invalid path " + Quote(rel));
      // The completed file stays; the partial one is gone.
      EXPECT_EQ(Tree(d.path()), std::vector<std::string>{"kept.txt"}) << o << " " << rel;
      EXPECT_EQ(f.rx.OpenFiles(), 0u);
    }
  }
}

TEST(Receiver, FinishedFileNeverReplacesWhatAppearedMeanwhile) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(sized(op("begin", "a.txt", 1), 8)).has_value());
  ASSERT_TRUE(f.rx.Data(chunk(1, "received")).second.has_value());
  // "a.txt" was free at "begin" and is taken now. The name must be settled again at "end", since a
  // plain rename on POSIX would replace the local file.
  WriteFile(d / "a.txt", "made locally meanwhile");
  ASSERT_TRUE(f.rx.Handle(op("end", "", 1)).has_value());
  EXPECT_EQ(ReadFile(d / "a.txt"), "made locally meanwhile");
  EXPECT_EQ(ReadFile(d / "a (1).txt"), "received");
}

TEST(Receiver, StrayAndMalformedMessagesChangeNothing) {
  TempDir d;
  Fixture f;
  // Not registered: start/begin/mkdir are refused, the rest ignored.
  for (const std::string o : {"start", "begin", "mkdir"}) {
    auto st = f.rx.Handle(op(o, "x", 1));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "@fx.unknownJob");
  }
  // Messages that would only finish or stop a job have nothing to act on when it is unknown, so
  // they succeed without a report.
  for (const std::string o : {"end", "done", "error", "cancel", "bogus"}) EXPECT_TRUE(f.rx.Handle(op(o, "x", 1)).has_value());
  EXPECT_TRUE(f.reports.empty());

  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "a", 5)).has_value());
  size_t before = f.reports.size();
  // Data for a file id that is not open, data of 4 bytes or fewer, "end" for another id.
  EXPECT_EQ(f.rx.Data(chunk(6, "zzz")).first, "");
  EXPECT_TRUE(f.rx.Data(Bytes{0, 0, 0}).second.has_value());
  // Four bytes are just the room for the file id, with no content after it.
  EXPECT_TRUE(f.rx.Data(Bytes{0, 0, 0, 5}).second.has_value());
  EXPECT_TRUE(f.rx.Handle(op("end", "", 6)).has_value());
  EXPECT_TRUE(f.rx.Handle(op("bogus")).has_value());
  EXPECT_EQ(f.reports.size(), before);
  // The open file is still there and still empty, so none of the stray messages reached it.
  EXPECT_EQ(fs::file_size(d / "a.hvpart"), 0u);
  EXPECT_TRUE(f.rx.HasJob("j1"));
}

TEST(Receiver, DuplicateBeginFailsTheJobWithoutLeakingTheFirstFile) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "a", 9)).has_value());
  // The second file has a different name; the reused id alone makes the whole job fail. The first
  // file must be closed and its partial deleted as well, which the checks on OpenFiles and the
  // tree show.
  auto st = f.rx.Handle(op("begin", "b", 9));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "duplicate file id 9");
  EXPECT_EQ(f.rx.OpenFiles(), 0u);
  EXPECT_TRUE(Tree(d.path()).empty());
}

TEST(Receiver, OpenFilesAreBounded) {
  TempDir d;
  Fixture f;
  // Lowered so that the fourth "begin" hits the bound. Going over it fails the job, and the three
  // files already open are removed with it.
  f.rx.maxOpenFiles = 3;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(f.rx.Handle(op("begin", "f" + std::to_string(i), i)).has_value());
  auto st = f.rx.Handle(op("begin", "f4", 4));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "too many open files");
  EXPECT_TRUE(Tree(d.path()).empty());
}

TEST(Receiver, AbortKeepsCompletedFilesAndReportsOnce) {
  struct Case {
    const char* what;
    std::function<void(Receiver&)> abort;
    std::string want;
  };
  // Two aborts come from the peer as messages and two from local calls. All must clean up alike
  // and differ only in the error text: the peer's own text for "error", a fixed key for "cancel"
  // and for a lost link, and the caller's text for Abort.
  const std::vector<Case> cases = {
      {"peer error", [](Receiver& r) { ASSERT_TRUE(r.Handle([] { auto m = op("error"); m.err = "disk broke"; return m; }()).has_value()); },
       "disk broke"},
      {"peer cancel", [](Receiver& r) { ASSERT_TRUE(r.Handle(op("cancel")).has_value()); }, "@fx.cancelled"},
      {"local abort", [](Receiver& r) { r.Abort("j1", "@conn.dropped"); }, "@conn.dropped"},
      {"link lost", [](Receiver& r) { r.AbortAll(); }, "@fx.connLost"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Fixture f;
    ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
    ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
    f.file(1, "T/done.txt", "complete");
    ASSERT_TRUE(f.rx.Handle(sized(op("begin", "T/half.txt", 2), 100)).has_value());
    ASSERT_TRUE(f.rx.Data(chunk(2, "half")).second.has_value());
    // Drops the reports made while the job was set up, so that the count below covers the abort
    // alone.
    f.reports.clear();
    c.abort(f.rx);
    EXPECT_EQ(Tree(d.path()), (std::vector<std::string>{"T/", "T/done.txt"})) << c.what;
    ASSERT_EQ(f.reports.size(), 1u) << c.what;
    EXPECT_TRUE(f.reports[0].done);
    EXPECT_EQ(f.reports[0].err, c.want);
    EXPECT_EQ(f.reports[0].name, "T/half.txt");
    // 8 bytes of "complete" plus 4 of "half": bytes received for the partial file still count
    // although the file is deleted.
    EXPECT_EQ(f.reports[0].bytes, 12);
    // A second abort of the same job is harmless and silent.
    f.rx.Abort("j1", "again");
    EXPECT_EQ(f.reports.size(), 1u);
  }
}

TEST(Receiver, DoneReportsOnceAndDropsUnfinishedFiles) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  // The local variable hides the helper start() from here on, so the message is built with op and
  // its total set by hand.
  auto start = op("start");
  start.total = 10;
  ASSERT_TRUE(f.rx.Handle(start).has_value());
  f.file(1, "a", "12345");
  ASSERT_TRUE(f.rx.Handle(op("begin", "never-ended", 2)).has_value());
  f.reports.clear();
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_TRUE(f.reports[0].done);
  EXPECT_EQ(f.reports[0].err, "");
  // Only 5 of the announced 10 bytes came, and one file was not ended. "done" still closes the job
  // without an error and removes the open partial file.
  EXPECT_EQ(f.reports[0].bytes, 5);
  EXPECT_EQ(f.reports[0].total, 10);
  EXPECT_EQ(Tree(d.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(f.rx.OpenFiles(), 0u);
}

TEST(Receiver, DataReportsAreAtLeast200msApart) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_EQ(f.reports.size(), 1u);  // forced by "start"
  ASSERT_TRUE(f.rx.Handle(sized(op("begin", "a", 1), 5)).has_value());
  // Each step is the wait before a one-byte chunk and whether that chunk is reported. Counted from
  // the report at "start", the chunks arrive at 0, 199, 200, 300 and 400 ms. The one at 200 is
  // reported and restarts the interval, so 300 is too early and 400 is due.
  const std::vector<std::pair<int, bool>> steps = {{0, false}, {199, false}, {1, true}, {100, false}, {100, true}};
  for (auto [ms, reported] : steps) {
    // Moves the fixture's clock, which the receiver reads through rx.now; no real time passes.
    f.t += std::chrono::milliseconds(ms);
    size_t before = f.reports.size();
    ASSERT_TRUE(f.rx.Data(chunk(1, "x")).second.has_value());
    EXPECT_EQ(f.reports.size(), before + (reported ? 1 : 0)) << "after " << ms << " ms";
  }
  EXPECT_EQ(f.reports.back().name, "a");
  // All five one-byte chunks, including those that were not reported on their own: a report
  // carries the running sum.
  EXPECT_EQ(f.reports.back().bytes, 5);
}

TEST(Receiver, ExpectNeedsAnExistingFolder) {
  TempDir d;
  WriteFile(d / "file", "x");
  Receiver rx;
  auto missing = rx.Expect("j", d / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), corvane::testing::MissingFileText());
  // The path exists but is a file, which gives a different error from a missing one. Neither
  // attempt may leave a job registered.
  auto file = rx.Expect("j", d / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "@fx.notFolder");
  EXPECT_FALSE(rx.HasJob("j"));
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Paths longer or deeper than the platform allows are refused before anything touches the disk:
// nothing is created, the job ends with a clear error, and the receiver survives (a recursive folder
// walk of 20,000 parts used to overflow the stack).
TEST(Receiver, PathsBeyondThePlatformLimitsAreRefusedBeforeTouchingTheDisk) {
  struct Case {
    const char* what;
    std::string op;
    std::string rel;
    std::string want;  // the start of the error
  };
  // n repeats of "a/" and one last letter make 2n + 1 bytes in n + 1 parts, so 20,000 repeats give
  // 40001 bytes in 20001 parts. The single-name cases are about one part: 256 bytes exceed 255,
  // and a file name of 250 bytes fails too, because the 7 bytes of ".hvpart" would bring it to
  // 257.
  const std::vector<Case> cases = {
      {"20,000 parts", "begin", repeat("a/", 20000) + "x", "path too long: 40001 bytes in 20001 parts"},
      // Just past the system's whole-path limit (PATH_MAX on POSIX, the extended form's on Windows).
      {"parts just past the limit", "begin", repeat("a/", kMaxPathBytes / 2 + 50) + "x",
       StrFormat("path too long: %zu bytes in %zu parts", 2 * (kMaxPathBytes / 2 + 50) + 1, kMaxPathBytes / 2 + 51)},
      {"parts just past the limit, mkdir", "mkdir", repeat("a/", kMaxPathBytes / 2 + 49) + "a",
       StrFormat("path too long: %zu bytes in %zu parts", 2 * (kMaxPathBytes / 2 + 49) + 1, kMaxPathBytes / 2 + 50)},
      {"long parts, few of them", "begin", repeat(std::string(200, 'p') + "/", kMaxPathBytes / 200 + 5) + "x",
       "path too long"},
      {"a folder name over 255 bytes", "mkdir", "ok/" + std::string(256, 'n'), "name too long: \"nnnn"},
      {"a file name with no room for the partial suffix", "begin", std::string(250, 'f'), "name too long"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Fixture f;
    ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
    ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
    auto st = f.rx.Handle(op(c.op, c.rel, 1));
    ASSERT_FALSE(st.has_value()) << c.what;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.what << ": " << st.error().text();
    // The path can be 40,001 bytes long, so the error must shorten or omit it to remain fit for a
    // report.
    EXPECT_LT(st.error().text().size(), 200u) << c.what;
    EXPECT_FALSE(f.rx.HasJob("j1")) << c.what;
    EXPECT_EQ(f.reports.back().err, st.error().text()) << c.what;
    EXPECT_TRUE(Tree(d.path()).empty()) << c.what;
  }
}

// What fits is received, however deep: folders are made one part at a time, not by recursion.
TEST(Receiver, DeepPathsThatFitAreReceived) {
  TempDir d;
  Fixture f;
  // What is left for the relative path after the destination, one slash and the suffix of the
  // partial file, which is the longer of the two names a file has on disk.
  size_t room = kMaxPathBytes - d.path().size() - 1 - std::strlen(kPartSuffix);
  // "a/a/.../x": as many parts as fit.
  std::string rel = repeat("a/", (room - 1) / 2) + "x";
  ASSERT_LE(rel.size(), room);
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  f.file(1, rel, "deep");
  f.file(2, rel, "again");  // the same folder (cached) and the same name: numbered
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  EXPECT_EQ(f.reports.back().err, "");
  // Cuts off the final "x" and keeps the slash before it, so file names can be appended directly.
  std::string folder = d.path() + "/" + rel.substr(0, rel.size() - 1);
  EXPECT_EQ(ReadFile(folder + "x"), "deep");
  EXPECT_EQ(ReadFile(folder + "x (1)"), "again");
}

// A failed job removes the folders it created that are still empty; completed files stay, and so
// do the folders that hold them and what was there before.
TEST(Receiver, AFailedJobRemovesTheFoldersItCreated) {
  TempDir d;
  // Empty like the folders the job leaves behind, but older than the job, so the cleanup must not
  // touch it.
  fs::create_directories(d / "Before/inside");
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "T")).has_value());
  // Also creates "T/empty" on the way. The cleanup has to remove such intermediate folders too,
  // the deepest first, since a folder can go only once it is empty.
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "T/empty/deeper")).has_value());
  f.file(1, "T/kept/done.txt", "complete");
  ASSERT_TRUE(f.rx.Handle(sized(op("begin", "T/x/y/z/half.txt", 2), 10)).has_value());
  ASSERT_TRUE(f.rx.Data(chunk(2, "half")).second.has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "Other/a/b")).has_value());
  // A name of 300 bytes is refused, which fails the whole job and starts the cleanup. "T" and
  // "T/kept" survive because they hold the finished file.
  ASSERT_FALSE(f.rx.Handle(op("begin", "T/" + std::string(300, 'n'), 3)).has_value());
  EXPECT_EQ(Tree(d.path()), (std::vector<std::string>{"Before/", "Before/inside/", "T/", "T/kept/", "T/kept/done.txt"}));
}

// A link planted inside the tree while the job runs is never followed: the job fails instead.
// The search for a free "name (n)" goes on where the last one in that folder stopped: the same name
// sent n times costs n steps in all, not n * n / 2 (4,000 of them took 26 s).
TEST(Receiver, TheFreeNameSearchGoesOnWhereItStopped) {
  TempDir d;
  WriteFile(d / "dir/x.txt", "old");
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "dir")).has_value());  // dir (1), created by the job
  // Copy i is stored under number i - 1: the first keeps the plain name and the 300th becomes "x
  // (299).txt".
  for (uint32_t i = 1; i <= 300; i++) f.file(i, "dir/x.txt", std::to_string(i));
  EXPECT_EQ(ReadFile(d / "dir (1)/x.txt"), "1");
  EXPECT_EQ(ReadFile(d / "dir (1)/x (1).txt"), "2");
  EXPECT_EQ(ReadFile(d / "dir (1)/x (299).txt"), "300");
  // Freed numbers below the counter are not searched again; a new name starts at 1.
  fs::remove(d / "dir (1)/x (5).txt");
  f.file(301, "dir/x.txt", "301");
  EXPECT_EQ(ReadFile(d / "dir (1)/x (300).txt"), "301");
  EXPECT_FALSE(fs::exists(d / "dir (1)/x (5).txt"));
  // The counter belongs to one name in one folder, so "y.txt" gets its plain name and then (1),
  // however far "x.txt" has counted.
  f.file(302, "dir/y.txt", "y");
  f.file(303, "dir/y.txt", "y1");
  EXPECT_EQ(ReadFile(d / "dir (1)/y (1).txt"), "y1");
  // 300 copies of x.txt, less the one removed, plus number 300 and the two y files make 302.
  EXPECT_EQ(Tree(d.path() + "/dir (1)").size(), 302u);
}

// A file takes at most the bytes its "begin" announced, and a job at most its "start" total: more
// fails the job with a clear error and deletes the partial file; fewer is a file that shrank.
TEST(Receiver, BytesBeyondTheAnnouncedSizesAreRefused) {
  struct Case {
    const char* what;
    int64_t total;
    std::vector<std::pair<int64_t, std::vector<std::string>>> files;  // announced size, chunks
    std::string want;  // "" when accepted
  };
  // Both limits are checked against the running sum as data arrives. In the second-chunk case, 4 +
  // 3 = 7 bytes exceed 6. In the last case, each file keeps to its 5 bytes, but the second brings
  // the job to 10 of 8, so the error names the job and not the file. With a size of -5, the first
  // byte is already too much.
  const std::vector<Case> cases = {
      {"exactly the size", 10, {{10, {"01234", "56789"}}}, ""},
      {"fewer bytes", 10, {{10, {"0123"}}}, ""},
      {"one chunk over the size", 100, {{1, {"too much"}}}, "more data than announced for \"f0\" (1 bytes)"},
      {"the second chunk over the size", 100, {{6, {"0123", "456"}}}, "more data than announced for \"f0\" (6 bytes)"},
      {"an empty file that gets data", 100, {{0, {"x"}}}, "more data than announced for \"f0\" (0 bytes)"},
      {"a negative size", 100, {{-5, {"x"}}}, "more data than announced for \"f0\" (-5 bytes)"},
      {"files within their sizes over the job's total", 8, {{5, {"01234"}}, {5, {"01234"}}},
       "more data than announced for the job (8 bytes)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Fixture f;
    ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
    ASSERT_TRUE(f.rx.Handle(start(c.total)).has_value());
    std::string err;
    uint32_t fid = 1;
    for (const auto& [size, chunks] : c.files) {
      // Ids start at 1 and names at 0, so the first file is "f0", as the expected errors say.
      std::string rel = "f" + std::to_string(fid - 1);
      ASSERT_TRUE(f.rx.Handle(sized(op("begin", rel, fid), size)).has_value()) << c.what;
      for (const auto& ch : chunks) {
        auto [job, st] = f.rx.Data(chunk(fid, ch));
        if (!st.has_value()) {
          EXPECT_EQ(job, "j1");
          err = st.error().text();
          break;
        }
      }
      // Leaves before fid is raised, so fid still belongs to the refused file and fid - 1 is the
      // number of files completed before it. The check of the tree below relies on this.
      if (!err.empty()) break;
      // A file that received fewer bytes than announced is accepted here and gets its final name.
      ASSERT_TRUE(f.rx.Handle(op("end", "", fid)).has_value());
      fid++;
    }
    EXPECT_EQ(err, c.want) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(Tree(d.path()).size(), c.files.size()) << c.what;
      continue;
    }
    EXPECT_FALSE(f.rx.HasJob("j1")) << c.what;
    EXPECT_EQ(f.reports.back().err, c.want) << c.what;
    EXPECT_EQ(f.rx.OpenFiles(), 0u);
    // Completed files stay; the refused one is gone.
    EXPECT_EQ(Tree(d.path()).size(), fid - 1) << c.what;
    // The count alone could be met by a leftover partial file, so the names are checked as well.
    for (const auto& e : Tree(d.path())) EXPECT_EQ(e.find(kPartSuffix), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace corvane::files
