// POSIX listings: lexical cleaning of "/" paths, folder rows with links, unreadable folders, the top
// level with the XDG user folders and mounted volumes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "files/listing.h"
#include "files_test_util.h"

namespace corvane::files {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Puts kind and name into one string, so a single comparison checks the order, the names and which
// rows count as folders.
std::vector<std::string> names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back((e.dir ? "d:" : "f:") + e.name);
  return out;
}

// Cleaning works on the text alone: ".." at the root stays at the root. A relative path is joined
// to the working directory, with no second slash when that directory is "/".
TEST(AbsClean, CleansLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"}, {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../..", "/"}, {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AbsClean(in), want) << in;
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(AbsClean("x/y"), std::string(buf) == "/" ? "/x/y" : std::string(buf) + "/x/y");
}

TEST(List, RowsOfAFolder) {
  TempDir d;
  WriteFile(d / "B.txt", "12345");
  WriteFile(d / "a.txt", "");
  WriteFile(d / ".hidden", "h");
  std::filesystem::create_directories(d / "zdir");
  // A link to a folder is listed as a folder, while a link whose target is missing stays in the
  // list as a file row.
  ASSERT_EQ(::symlink((d / "zdir").c_str(), (d / "alink").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (d / "broken").c_str()), 0);

  Listing l = List(d.path() + "/./");
  EXPECT_EQ(l.path, d.path());
  EXPECT_EQ(l.parent, d.path().substr(0, d.path().find_last_of('/')));
  EXPECT_EQ(l.err, "");
  // Folders come first, and within each group case is ignored: a.txt stands before B.txt although
  // "B" has the lower byte value.
  EXPECT_EQ(names(l.entries),
            (std::vector<std::string>{"d:alink", "d:zdir", "f:.hidden", "f:a.txt", "f:B.txt", "f:broken"}));
  const Entry& b = l.entries[4];
  EXPECT_EQ(b.path, d / "B.txt");
  EXPECT_EQ(b.size, 5);
  EXPECT_GT(b.mtime, 1500000000);
  // Folders report size 0, not the size the file system gives the directory.
  EXPECT_EQ(l.entries[1].size, 0);

  auto j = ToJson(l);
  EXPECT_FALSE(j.contains("err"));
  // Comparing dumped text of ordered objects checks the order of the keys as well as their values.
  EXPECT_EQ(j["entries"][4].dump(), nlohmann::ordered_json({{"name", "B.txt"}, {"path", d / "B.txt"}, {"dir", false},
                                                            {"size", 5}, {"mtime", b.mtime}}).dump());
}

TEST(List, RootHasNoParentAndErrorsAreCarried) {
  Listing root = List("/");
  EXPECT_EQ(root.path, "/");
  EXPECT_EQ(root.parent, "");
  EXPECT_FALSE(root.entries.empty());

  TempDir d;
  Listing missing = List(d / "nope");
  EXPECT_EQ(missing.path, d / "nope");
  // Path and parent are filled in even on failure, so the way up from a bad folder is still known.
  EXPECT_EQ(missing.parent, d.path());
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.err, "No such file or directory");
  EXPECT_EQ(ToJson(missing)["err"], "No such file or directory");

  // Root may read a folder whatever its mode, so the check would fail there.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(d / "locked");
    ::chmod((d / "locked").c_str(), 0);
    Listing locked = List(d / "locked");
    EXPECT_EQ(locked.err, "Permission denied");
    EXPECT_EQ(locked.parent, d.path());
  }
}

TEST(Roots, ShortcutsFromUserDirsThenRootThenVolumes) {
  TempDir home;
  std::filesystem::create_directories(home / "Desktop");
  std::filesystem::create_directories(home / "Dokumente");
  std::filesystem::create_directories(home / "Downloads");
  // Three cases in one file: Documents is renamed to Dokumente, Desktop points at the home folder
  // itself and falls back to its usual name, and Downloads has no line and takes its default.
  WriteFile(home / ".config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n");
  const char* oldHome = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto roots = Roots();
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  // Three shortcuts and "/" are certain; mounted volumes differ between machines, so only a lower
  // bound is checked.
  ASSERT_GE(roots.size(), 4u);
  EXPECT_EQ(roots[0].name, "\u2605 Desktop");
  EXPECT_EQ(roots[0].path, home / "Desktop");
  EXPECT_EQ(roots[1].name, "\u2605 Dokumente");
  EXPECT_EQ(roots[1].path, home / "Dokumente");
  EXPECT_EQ(roots[2].name, "\u2605 Downloads");
  EXPECT_EQ(roots[3].name, "/");
  for (const auto& r : roots) {
    EXPECT_TRUE(r.dir);
    EXPECT_EQ(r.mtime, 0);
    EXPECT_EQ(r.size, 0);
  }
  Listing top = List("");
  EXPECT_EQ(top.path, "");
  EXPECT_EQ(top.parent, "");
}

TEST(Roots, MissingShortcutFoldersAreLeftOut) {
  TempDir home;
  std::filesystem::create_directories(home / "Documents");
  // Existing is not enough: a plain file named Desktop gives no shortcut, and neither does the
  // absent Downloads folder.
  WriteFile(home / "Desktop", "a file, not a folder");
  auto s = Shortcuts(home.path());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "\u2605 Documents");
}

}  // namespace
}  // namespace corvane::files
