/*
 * Checks the functions that turn a path sent by a peer into names that can be used on disk.
 * safeRel splits a relative path at '/' and either refuses it as a whole or returns its parts with
 * unsuitable characters replaced; its error shows the path through Quote. uniqueName then picks a
 * name that is still free in a folder, which the last test sets up on disk for each case.
 */
#include "files/names.h"

#include <gtest/gtest.h>

#include "files_test_util.h"

namespace corvane::files {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(SafeRel, RejectsPathsThatLeaveOrBlurTheDestination) {
  const std::vector<std::string> bad = {"", "/x", "/", "../x", "a/../b", "a//b", "a/./b", "a/", ".", "..", "./a",
                                        "a/..", "//x"};
  for (const auto& rel : bad) {
    auto r = safeRel(rel);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_EQ(r.error().text(), "invalid path " + Quote(rel)) << rel;
  }
  EXPECT_EQ(safeRel("../x").error().text(), "invalid path \"../x\"");
}

TEST(SafeRel, MakesEveryPartAPlainName) {
  struct Case {
    std::string rel;
    std::vector<std::string> want;
  };
  // Only '/' separates parts. A backslash is replaced like any other unsuitable character, so
  // "..\\..\\etc\\passwd" becomes one harmless-looking name and not four parts. The explicit
  // length 8 keeps the text after the NUL, which would otherwise end the string.
  const std::vector<Case> cases = {
      {"a", {"a"}},
      {"Photos/Sub/b.txt", {"Photos", "Sub", "b.txt"}},
      {"C:/Windows/x", {"C_", "Windows", "x"}},
      {"..\\..\\etc\\passwd", {".._.._etc_passwd"}},
      {"a?b", {"a_b"}},
      {"<>:\"|?*\\", {"________"}},
      {std::string("nul\0byte", 8), {"nul_byte"}},
      {"tab\there\nline\x7f", {"tab_here_line_"}},
      {" spaced name", {" spaced name"}},
      {"\u00e9t\u00e9/\u2605", {"\u00e9t\u00e9", "\u2605"}},
  };
  for (const auto& c : cases) {
    auto r = safeRel(c.rel);
    ASSERT_TRUE(r.has_value()) << Quote(c.rel);
    EXPECT_EQ(*r, c.want) << Quote(c.rel);
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Control characters become two-digit \x escapes, except those with a short form such as \n.
  EXPECT_EQ(Quote(std::string("\0\x01\n", 3)), "\"\\x00\\x01\\n\"");
}

TEST(UniqueName, NumbersNamesThatAreTaken) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // names already in the folder ("/" suffix: a folder)
    std::string want;
  };
  // The number goes before the last dot, so "archive.tar.gz" gives "archive.tar (1).gz", and
  // ".env", whose stem is empty, gives " (1).env". The plain name is tried first: a lone "report
  // (1).pdf" does not stop "report.pdf" from being used.
  const std::vector<Case> cases = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"report.pdf", {"report (1).pdf"}, "report.pdf"},
      {"Photos", {"Photos/"}, "Photos (1)"},
      {".env", {".env"}, " (1).env"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"noext", {"noext", "noext (1)", "noext (2)"}, "noext (3)"},
      {"a_b", {"a_b"}, "a_b (1)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& p : c.present) {
      if (p.back() == '/') std::filesystem::create_directories(d / p);
      else WriteFile(d / p, "x");
    }
    EXPECT_EQ(uniqueName(d.path(), c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::files
