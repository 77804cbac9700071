// Windows file panel and transfers: shortcuts and drives at the top, backslash paths and parents,
// reserved names refused when received, long paths received and listed.
#include <windows.h>

#include <gtest/gtest.h>

#include "files/listing.h"
#include "files/names.h"
#include "files/receiver.h"
#include "files/send.h"
#include "files_test_util.h"
#include "receiver_test_util.h"

namespace corvane::files {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// TempDir hands out paths with forward slashes while listings answer with backslashes, so expected
// values are converted first.
std::string backslashed(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

TEST(WindowsListing, TopLevelIsShortcutsThenDrivesInLetterOrder) {
  std::vector<Entry> roots = Roots();
  // The list's size stands for "no drive seen yet". The first row without the star prefix sets the
  // index, and a starred row after that fails the check.
  size_t firstDrive = roots.size();
  std::vector<std::string> drives;
  for (size_t i = 0; i < roots.size(); i++) {
    const Entry& e = roots[i];
    EXPECT_TRUE(e.dir) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
    if (e.name.rfind("\u2605 ", 0) == 0) {
      EXPECT_EQ(firstDrive, roots.size()) << "shortcut " << e.name << " after a drive";
      EXPECT_TRUE(fs::is_directory(fs::u8path(e.path))) << e.path;
      continue;
    }
    if (firstDrive == roots.size()) firstDrive = i;
    // A drive row is exactly a letter, a colon and a backslash, and its name doubles as its path.
    ASSERT_EQ(e.name.size(), 3u) << e.name;
    EXPECT_EQ(e.name.substr(1), ":\\");
    EXPECT_EQ(e.path, e.name);
    drives.push_back(e.name);
  }
  EXPECT_TRUE(std::is_sorted(drives.begin(), drives.end()));
  EXPECT_NE(std::find(drives.begin(), drives.end(), "C:\\"), drives.end());
  // The same list as the empty path's listing.
  Listing top = List("");
  EXPECT_EQ(top.path, "");
  EXPECT_EQ(top.parent, "");
  EXPECT_EQ(top.entries.size(), roots.size());
}

TEST(WindowsListing, DriveRootHasNoParentAndFoldersListWithBackslashes) {
  Listing c = List("C:\\");
  EXPECT_EQ(c.path, "C:\\");
  // An empty parent leads back to the top level, which is what List("") returns.
  EXPECT_EQ(c.parent, "");
  EXPECT_TRUE(c.err.empty()) << c.err;
  EXPECT_FALSE(c.entries.empty());

  TempDir d;
  WriteFile(d / "b.txt", "12345");
  fs::create_directories(fs::u8path(d / "A folder"));
  // The path mixes both kinds of separator and steps into the folder and out again, so it must
  // clean up to the temporary folder itself.
  Listing l = List(d.path() + "/./A folder/..");
  const std::string dir = backslashed(d.path());
  EXPECT_EQ(l.path, dir);
  EXPECT_EQ(l.parent, dir.substr(0, dir.find_last_of('\\')));
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0].name, "A folder");
  EXPECT_TRUE(l.entries[0].dir);
  EXPECT_EQ(l.entries[0].path, dir + "\\A folder");
  EXPECT_EQ(l.entries[1].name, "b.txt");
  EXPECT_EQ(l.entries[1].size, 5);
  EXPECT_GT(l.entries[1].mtime, 1600000000);

  // A folder that cannot be listed still yields a Listing, with the reason in err and no entries.
  Listing missing = List(d.path() + "/gone");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.err.empty());
}

// Every part of the path is checked, not just the last. Case does not matter, and an extension
// does not help: "nul.txt" is refused like "NUL".
TEST(WindowsNamesFromThePeer, ReservedAndTrailingDotNamesAreRefused) {
  struct Case {
    const char* rel;
    const char* err;
  } cases[] = {
      {"CON", "reserved name \"CON\" (a device on Windows)"},
      {"Photos/nul.txt", "reserved name \"nul.txt\" (a device on Windows)"},
      {"com1/x", "reserved name \"com1\" (a device on Windows)"},
      {"dir./x", "name ends with a dot or a space: \"dir.\""},
      {"a/b ", "name ends with a dot or a space: \"b \""},
      {"...", "name ends with a dot or a space: \"...\""},
  };
  for (const auto& c : cases) {
    auto r = safeRel(c.rel);
    ASSERT_FALSE(r.has_value()) << c.rel;
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Only a whole base name is reserved; "console" and "con_1" merely begin with one.
  EXPECT_TRUE(safeRel("console/con_1.txt").has_value());
}

TEST(WindowsReceiver, TreesLandAndADeviceNameEndsTheJob) {
  TempDir d;
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  ASSERT_TRUE(f.rx.Handle(op("mkdir", "Photos")).has_value());
  f.file(1, "Photos/a.txt", "alpha");
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  EXPECT_EQ(ReadFile(d / "Photos/a.txt"), "alpha");

  ASSERT_TRUE(f.rx.Expect("j2", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig, "j2")).has_value());
  // The second job's first file is refused by name alone, before any data arrives. The refusal
  // drops the job, reports the same text that Handle returned, and comes before the parent folder
  // Docs is made.
  auto st = f.rx.Handle(sized(op("begin", "Docs/AUX.txt", 2, "j2"), 3));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "reserved name \"AUX.txt\" (a device on Windows)");
  EXPECT_FALSE(f.rx.HasJob("j2"));
  ASSERT_FALSE(f.reports.empty());
  EXPECT_EQ(f.reports.back().err, st.error().text());
  EXPECT_FALSE(fs::exists(fs::u8path(d / "Docs")));
}

TEST(WindowsReceiver, PathsLongerThanTheShortLimitAreReceivedAndListed) {
  TempDir d;
  std::string rel = "Deep";
  // "Deep" plus 10 parts of a slash and 40 letters is 414 characters, past the 400 checked below
  // even without the temporary folder's path.
  for (int i = 0; i < 10; i++) rel += "/" + std::string(40, char('a' + i));
  ASSERT_GT(d.path().size() + rel.size(), 400u);
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  f.file(1, rel + "/file.bin", "deep content");
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  Listing l = List(d.path() + "/" + rel);
  EXPECT_TRUE(l.err.empty()) << l.err;
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].name, "file.bin");
  EXPECT_EQ(l.entries[0].size, 12);

  int64_t total = 0;
  // Walk names items from the walked folder itself, so rel starts with "Deep" again and matches
  // the path that was received. The file lies at the bottom of a single chain of folders and comes
  // last; its 12 bytes are the whole total.
  auto items = Walk({d.path() + "/Deep"}, total);
  ASSERT_TRUE(items.has_value()) << items.error().text();
  EXPECT_EQ(total, 12);
  EXPECT_EQ(items->back().rel, rel + "/file.bin");  // "/" between the parts on the wire
}

// Windows treats report.pdf and Report.PDF as one file, so the incoming one must step aside. It
// keeps its own spelling and gets the number before the extension, and the old content stays.
TEST(WindowsReceiver, ExistingNamesAreKeptCaseInsensitively) {
  TempDir d;
  WriteFile(d / "Report.PDF", "old");
  Fixture f;
  ASSERT_TRUE(f.rx.Expect("j1", d.path()).has_value());
  ASSERT_TRUE(f.rx.Handle(start(kBig)).has_value());
  f.file(1, "report.pdf", "new");
  ASSERT_TRUE(f.rx.Handle(op("done")).has_value());
  EXPECT_EQ(ReadFile(d / "Report.PDF"), "old");
  EXPECT_EQ(ReadFile(d / "report (1).pdf"), "new");
}

}  // namespace
}  // namespace corvane::files
