/*
 * Drives a Receiver through the life of a job: Expect ties a job id to a destination folder,
 * Handle takes the control messages and Data the file contents. A file is opened by "begin" under
 * a name ending in .hvpart and gets its final name at "end". "done", an error, a cancel or an
 * abort ends the job, after which the receiver no longer knows it. The tests compare the resulting
 * folder tree and the recorded progress reports, using a clock that moves only when a test moves
 * it.
 */
#include "files/receiver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "core/encoding.h"
#include "files/names.h"
#include "files_test_util.h"

namespace corvane::files {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
namespace fs = std::filesystem;

// Builds a control message with defaults that suit messages without a path. "end" names its file
// by fid alone, so rel stays empty there.
FX op(const std::string& o, const std::string& rel = "", uint32_t fid = 0, const std::string& job = "j1") {
  FX m;
  m.op = o;
  m.job = job;
  m.rel = rel;
  m.fid = fid;
  return m;
}

// Lays out a data message as the receiver expects it: four bytes of file id, then the content. The
// buffer gets its full size first, as the id is written straight into it.
Bytes chunk(uint32_t fid, const std::string& s) {
  Bytes b(4 + s.size());
  PutDataFid(b.data(), fid);
  std::copy(s.begin(), s.end(), b.begin() + 4);
  return b;
}

// A receiver with a fake clock that records its progress reports.
struct Fixture {
  Receiver rx;
  std::vector<Progress> reports;
  // Time stands still unless a test adds to t, so how many reports the data messages cause does
  // not depend on the speed of the machine.
  Receiver::TimePoint t{std::chrono::seconds(1000)};
  Fixture() {
    // Both callbacks capture this, so a Fixture must stay where it was built; a copy or a moved
    // one would still write to the old object.
    rx.OnProgress = [this](const Progress& p) { reports.push_back(p); };
    rx.now = [this] { return t; };
  }
  // Sends one whole file: begin, data in one chunk (none when empty), end.
  void file(uint32_t fid, const std::string& rel, const std::string& content, const std::string& job = "j1") {
    // A failed ASSERT leaves only this helper and the calling test goes on, which is why rel is
    // printed with it.
    ASSERT_TRUE(rx.Handle(op("begin", rel, fid, job)).has_value()) << rel;
    if (!content.empty()) {
      ASSERT_TRUE(rx.Data(chunk(fid, content)).second.has_value());
    }
    ASSERT_TRUE(rx.Handle(op("end", "", fid, job)).has_value());
  }
};

TEST(Receiver, TreesLandUnderFreeTopLevelNames) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // in dest before the job ("/" suffix: folder)
    std::vector<std::pair<std::string, std::string>> items;  // rel, content ("/" content: mkdir)
    std::vector<std::string> want;  // the tree of dest afterwards
  };
  // Clashes are settled at the top-level name, once per name as sent. The second "Photos"
  // therefore reuses "Photos (1)" from the same job, while "a?b" and "a*b" differ as sent and get
  // separate names although both clean up to a_b. In the last case f.txt is free but its partial
  // name is taken, so the pair moves on to f (1).txt.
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
    ASSERT_TRUE(f.rx.Handle(op("start")).has_value());
    // Ids must differ among files that are open together, so each file takes the next one.
    uint32_t fid = 1;
    for (const auto& [rel, content] : c.items) {
      if (content == "/") ASSERT_TRUE(f.rx.Handle(op("mkdir", rel)).has_value()) << c.what;
      else f.file(fid++, rel, content);
    }
    ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
    EXPECT_EQ(Tree(d.path()), c.want) << c.what;
    // "done" also forgets the job, so later messages for it count as unknown.
    EXPECT_FALSE(f.rx.HasJob("j1"));
  }
}

TEST(Receiver, ContentIsWrittenInOrderAndExistingFilesAreKept) {
  TempDir d;
  WriteFile(d / "doc.txt", "original");
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "doc.txt", 7)).has_value());
  // The free name is chosen at "begin", before any data, and until "end" the content is visible
  // only under the partial name. A reader of the folder cannot mistake half a file for a finished
  // one.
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
      // Leaves one completed and one open file behind, so the bad path shows what an abort keeps
      // and what it deletes.
      f.file(1, "kept.txt", "k");
      ASSERT_TRUE(f.rx.Handle(op("begin", "partial.txt", 2)).has_value());
      // The fid is unused, which leaves the path as the only reason for a refusal.
      auto st = f.rx.Handle(op(o, rel, 3));
      ASSERT_FALSE(st.has_value()) << o << " " << rel;
      // The same text goes back to the caller and into the final progress report.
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

TEST(Receiver, NothingIsWrittenThroughLinksOutOfTheDestination) {
  TempDir d, outside;
  WriteFile(outside / "secret", "untouched");
  // Links planted in the destination under the names the job would use.
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "Photos").c_str()), 0);
  // Opening this partial name without care would follow the link and overwrite the file outside,
  // so a link on either name of the pair has to count as taken.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (d / "f.txt.hvpart").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (d / "g.txt").c_str()), 0);
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "Photos")).has_value());
  // The path still says "Photos" as the sender knows it; the receiver must map it to "Photos (1)",
  // the folder it made itself, and not walk through the planted link.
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

TEST(Receiver, FinishedFileNeverReplacesWhatAppearedMeanwhile) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "a.txt", 1)).has_value());
  ASSERT_TRUE(f.rx.Data(chunk(1, "received")).second.has_value());
  // The name was free at "begin" and is taken by now. A plain rename would silently replace this
  // file, so "end" has to look for a free name again and arrives at a (1).txt.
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
  // Such messages can still be on their way when a job has already ended here, so they are
  // accepted without effect or report.
  for (const std::string o : {"end", "done", "error", "cancel", "bogus"}) EXPECT_TRUE(f.rx.Handle(op(o, "x", 1)).has_value());
  EXPECT_TRUE(f.reports.empty());

  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "a", 5)).has_value());
  // Taken after "begin", so that reports made up to this point do not count.
  size_t before = f.reports.size();
  // Data for a file id that is not open, data of 4 bytes or fewer, "end" for another id.
  EXPECT_EQ(f.rx.Data(chunk(6, "zzz")).first, "");
  EXPECT_TRUE(f.rx.Data(Bytes{0, 0, 0}).second.has_value());
  EXPECT_TRUE(f.rx.Data(Bytes{0, 0, 0, 5}).second.has_value());
  EXPECT_TRUE(f.rx.Handle(op("end", "", 6)).has_value());
  EXPECT_TRUE(f.rx.Handle(op("bogus")).has_value());
  EXPECT_EQ(f.reports.size(), before);
  // The open file is still there and still empty, so none of the stray data ended up in it.
  EXPECT_EQ(fs::file_size(d / "a.hvpart"), 0u);
  EXPECT_TRUE(f.rx.HasJob("j1"));
}

TEST(Receiver, DuplicateBeginFailsTheJobWithoutLeakingTheFirstFile) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "a", 9)).has_value());
  // Reusing id 9 would make later data ambiguous. The whole job fails, and the partial files of
  // both "a" and "b" have to be gone.
  auto st = f.rx.Handle(op("begin", "b", 9));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "duplicate file id 9");
  EXPECT_EQ(f.rx.OpenFiles(), 0u);
  EXPECT_TRUE(Tree(d.path()).empty());
}

TEST(Receiver, OpenFilesAreBounded) {
  TempDir d;
  Fixture f;
  f.rx.maxOpenFiles = 3;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(f.rx.Handle(op("begin", "f" + std::to_string(i), i)).has_value());
  // Going over the limit ends the job instead of refusing just this file, so the three partial
  // files are deleted too.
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
  // The first two endings arrive as messages and are handled with success, since the peer stopping
  // is no failure of the receiver. The other two are local calls.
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
    f.file(1, "T/done.txt", "complete");
    ASSERT_TRUE(f.rx.Handle(op("begin", "T/half.txt", 2)).has_value());
    ASSERT_TRUE(f.rx.Data(chunk(2, "half")).second.has_value());
    // Drops the reports of the setup, so the count below covers the abort alone.
    f.reports.clear();
    c.abort(f.rx);
    EXPECT_EQ(Tree(d.path()), (std::vector<std::string>{"T/", "T/done.txt"})) << c.what;
    ASSERT_EQ(f.reports.size(), 1u) << c.what;
    EXPECT_TRUE(f.reports[0].done);
    EXPECT_EQ(f.reports[0].err, c.want);
    EXPECT_EQ(f.reports[0].name, "T/half.txt");
    // Counts the bytes received, 8 for "complete" and 4 for "half", even though the second file
    // has just been deleted.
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
  auto start = op("start");
  start.total = 10;
  ASSERT_TRUE(f.rx.Handle(start).has_value());
  f.file(1, "a", "12345");
  // Left open on purpose: "done" has to close and delete it, or its partial file would stay in the
  // folder.
  ASSERT_TRUE(f.rx.Handle(op("begin", "never-ended", 2)).has_value());
  f.reports.clear();
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_TRUE(f.reports[0].done);
  EXPECT_EQ(f.reports[0].err, "");
  // Only 5 of the 10 announced bytes came, and the job still ends without an error; total is
  // passed on as announced.
  EXPECT_EQ(f.reports[0].bytes, 5);
  EXPECT_EQ(f.reports[0].total, 10);
  EXPECT_EQ(Tree(d.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(f.rx.OpenFiles(), 0u);
}

TEST(Receiver, DataReportsAreAtLeast200msApart) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("start")).has_value());
  ASSERT_EQ(f.reports.size(), 1u);  // forced by "start"
  ASSERT_TRUE(f.rx.Handle(op("begin", "a", 1)).has_value());
  // Each step gives the milliseconds to add and whether a report is due. The count runs from the
  // forced report at "start": 0 and 199 ms are too early, 200 is due. From there it begins again,
  // so 100 is too early and the next 100 is due.
  const std::vector<std::pair<int, bool>> steps = {{0, false}, {199, false}, {1, true}, {100, false}, {100, true}};
  for (auto [ms, reported] : steps) {
    f.t += std::chrono::milliseconds(ms);
    size_t before = f.reports.size();
    ASSERT_TRUE(f.rx.Data(chunk(1, "x")).second.has_value());
    EXPECT_EQ(f.reports.size(), before + (reported ? 1 : 0)) << "after " << ms << " ms";
  }
  EXPECT_EQ(f.reports.back().name, "a");
  EXPECT_EQ(f.reports.back().bytes, 5);
}

TEST(Receiver, ExpectNeedsAnExistingFolder) {
  TempDir d;
  WriteFile(d / "file", "x");
  Receiver rx;
  auto missing = rx.Expect("j", d / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  auto file = rx.Expect("j", d / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "@fx.notFolder");
  // Neither failure may leave a half-registered job behind that would accept messages.
  EXPECT_FALSE(rx.HasJob("j"));
}

TEST(Receiver, WriteFailureAbortsTheJobAndDeletesThePartialFile) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(op("begin", "big", 1)).has_value());
  // A file-size limit makes the next write fail the way a full disk does.
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal kills the process; when it is ignored, the write fails with an error
  // code that the receiver can handle.
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
  lim.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  // 5000 bytes do not fit under 1000, so the write cannot complete. The limit is lifted before the
  // first check, since it would also apply to a test report written to a file.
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

}  // namespace
}  // namespace corvane::files
