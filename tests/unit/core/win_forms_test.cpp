// Windows path and command-line forms (pure text functions, the same on every system).
#include "core/win_forms.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WindowsLongPath, ShortPathsKeepTheirTextWithBackslashes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"drive path", "C:/Users/a/file.txt", "C:\\Users\\a\\file.txt"},
      {"relative", "a/b", "a\\b"},
      {"already backslashed", "C:\\x", "C:\\x"},
      {"dots stay in a short path", "C:\\a\\..\\b", "C:\\a\\..\\b"},
      {"extended form untouched", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"device form untouched", "\\\\.\\COM1", "\\\\.\\COM1"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsLongPath(c.in), c.want) << c.name;
}

TEST(WindowsLongPath, LongAbsolutePathsGetTheExtendedPrefix) {
  const std::string deep(300, 'x');
  EXPECT_EQ(WindowsLongPath("C:/data/" + deep), "\\\\?\\C:\\data\\" + deep);
  // The extended form takes parts literally, so dots are resolved before the prefix goes on.
  EXPECT_EQ(WindowsLongPath("D:\\a\\.\\b\\..\\" + deep), "\\\\?\\D:\\a\\" + deep);
  EXPECT_EQ(WindowsLongPath("C:\\a\\..\\..\\" + deep), "\\\\?\\C:\\" + deep);
  EXPECT_EQ(WindowsLongPath("\\\\server\\share\\" + deep), "\\\\?\\UNC\\server\\share\\" + deep);
  // A relative path cannot take the prefix: it keeps its text.
  EXPECT_EQ(WindowsLongPath("rel/" + deep), "rel\\" + deep);
  // The limit: one character short of it stays as it is.
  std::string edge = "C:\\" + std::string(kWindowsShortPathLimit - 4, 'y');
  EXPECT_EQ(WindowsLongPath(edge), edge);
  EXPECT_EQ(WindowsLongPath(edge + "z"), "\\\\?\\" + edge + "z");
}

TEST(WindowsCommandLine, QuotesOnlyWhatTheRuntimeWouldSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"plain words", {"prog.exe", "a", "b"}, "prog.exe a b"},
      {"spaces", {"C:\\Program Files\\x.exe", "two words"}, "\"C:\\Program Files\\x.exe\" \"two words\""},
      {"empty argument", {"p", ""}, "p \"\""},
      {"quote inside", {"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {"backslashes before a quote double", {"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
      {"trailing backslash in a quoted argument", {"p", "C:\\dir with space\\"}, "p \"C:\\dir with space\\\\\""},
      {"backslashes elsewhere stay", {"p", "C:\\a\\b"}, "p C:\\a\\b"},
      {"a tab", {"p", "a\tb"}, "p \"a\tb\""},
      {"a URL with a query", {"p", "http://127.0.0.1:5/?a=1&b=2"}, "p http://127.0.0.1:5/?a=1&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.argv), c.want) << c.name;
}

}  // namespace
}  // namespace corvane
