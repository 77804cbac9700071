// Windows path and command-line forms as pure functions on UTF-8 text, so that they are tested on every
// system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Paths at least this long need the "\\?\" form to pass the system's 260-character limit (folders are
// limited to 248, leaving room for an 8.3 file name).
inline constexpr size_t kWindowsShortPathLimit = 248;

// p with every '/' turned into '\'.
std::string BackslashPath(std::string_view p);

// The form of p that the system's wide-character calls take at any length: backslashes, and for a long
// absolute path the extended prefix ("C:\a\..." becomes "\\?\C:\a\...", "\\server\share\..." becomes
// "\\?\UNC\server\share\..."). "." and ".." parts of a long path are resolved first, since the extended
// form takes every part literally. Short and relative paths and paths already in the extended or device
// form ("\\?\", "\\.\") keep their text apart from the slashes.
std::string WindowsLongPath(std::string_view p);

// The command line that hands argv to a program through the C runtime's parsing unchanged: each
// argument quoted when it holds a space, a tab or a quote or is empty, with its quotes and the
// backslashes before them escaped.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace corvane
