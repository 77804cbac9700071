// The Windows forms of the file panel: reserved device names, drive roots, absolute cleaned paths and
// their parents (pure text functions, the same on every system).
#include <gtest/gtest.h>

#include "files/win_names.h"
#include "files/win_paths.h"

namespace corvane::files {
namespace {

TEST(WindowsNames, DeviceNamesAreReservedInEveryForm) {
  // Case does not matter, nor does what follows the first dot, nor dots and spaces at the end:
  // "nul . " comes down to "nul". The superscript digits 1 to 3 count as port numbers too.
  const char* reserved[] = {"CON",   "con",    "Nul",     "AUX",  "PRN",      "COM1",   "com9",   "LPT1",
                            "lpt9",  "NUL.txt", "con.tar.gz", "CON ", "aux.",  "nul . ", "COM1 .txt", "LPT3.",
                            "COM\u00b9", "LPT\u00b2", "com\u00b3.log"};
  for (const char* n : reserved) EXPECT_TRUE(IsReservedWindowsName(n)) << n;
  // Near misses. Ports run from 1 to 9 with a single digit, so COM0 and COM10 are free. The part
  // before the first dot decides, so "a.con" is free while "con.tar.gz" is not. U+00B4 is an
  // accent, not a digit.
  const char* plain[] = {"CONSOLE", "icon",  "nul_", "COM0", "COM10", "LPT", "LPT0", "COMX", "xCON",
                         "con_1",   "a.con", ".con", "AUXILIARY.txt", "COM\u00b4", "", "report.pdf"};
  for (const char* n : plain) EXPECT_FALSE(IsReservedWindowsName(n)) << n;
}

TEST(WindowsNames, CheckNamesTheReason) {
  EXPECT_TRUE(CheckWindowsName("report.pdf").has_value());
  // A leading dot is allowed; only one at the end is refused.
  EXPECT_TRUE(CheckWindowsName(".env").has_value());
  auto dev = CheckWindowsName("Con.txt");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().code(), ErrCode::kInvalidArgument);
  EXPECT_EQ(dev.error().text(), "reserved name \"Con.txt\" (a device on Windows)");
  auto dot = CheckWindowsName("notes.");
  ASSERT_FALSE(dot.has_value());
  EXPECT_EQ(dot.error().text(), "name ends with a dot or a space: \"notes.\"");
  EXPECT_EQ(CheckWindowsName("trailing ").error().text(), "name ends with a dot or a space: \"trailing \"");
}

TEST(WindowsPaths, DriveRootsInLetterOrder) {
  EXPECT_EQ(DriveRoots(0), std::vector<std::string>{});
  // Bit n stands for the letter n places after A, so bit 2 gives C.
  EXPECT_EQ(DriveRoots(1u << 2), std::vector<std::string>{"C:\\"});
  EXPECT_EQ(DriveRoots((1u << 0) | (1u << 3) | (1u << 2) | (1u << 25)),
            (std::vector<std::string>{"A:\\", "C:\\", "D:\\", "Z:\\"}));
  // Bits past Z are not drives.
  EXPECT_EQ(DriveRoots(0xfc000000u), std::vector<std::string>{});
}

TEST(WindowsPaths, AbsoluteCleanedForms) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"drive path", "C:\\Users\\a", "C:\\Users\\a"},
      {"forward slashes", "c:/Users/a/", "C:\\Users\\a"},
      {"dots and repeats", "C:\\a\\.\\b\\\\..\\c", "C:\\a\\c"},
      {"dot-dot stops at the root", "C:\\..\\..\\x", "C:\\x"},
      {"drive root", "D:\\", "D:\\"},
      {"drive root without separator stays the drive's", "E:", "E:\\"},
      {"relative against the working folder", "sub\\f.txt", "C:\\work\\dir\\sub\\f.txt"},
      {"relative climbing", "..\\..\\other", "C:\\other"},
      {"rooted on the working drive", "\\top", "C:\\top"},
      {"drive-relative on another drive", "D:notes", "D:\\notes"},
      {"drive-relative on the working drive", "c:sub", "C:\\work\\dir\\sub"},
      {"network share", "\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
      {"network share root", "//srv/share", "\\\\srv\\share\\"},
  };
  // The working folder is passed in as text, so the results do not depend on the machine. From
  // C:\work\dir, "..\..\other" climbs two levels to C:\other. "c:sub" is on the working drive and
  // continues from its folder, while "D:notes" starts at the root of D.
  for (const auto& c : cases) EXPECT_EQ(WindowsAbsClean(c.in, "C:\\work\\dir"), c.want) << c.name;
}

TEST(WindowsPaths, ParentsStopAtTheRoot) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\a", "C:\\Users"},
      {"C:\\Users", "C:\\"},
      {"C:\\", ""},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\", ""},
      {"relative", ""},
  };
  // A parent that is a root keeps its backslash, as "C:\" does. A root, be it a drive or a share,
  // and a single relative name have no parent and give an empty string.
  for (const auto& c : cases) EXPECT_EQ(WindowsParent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::files
