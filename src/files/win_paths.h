// Windows path forms of the file panel, as pure functions on UTF-8 text (tested on every system; the
// Windows listing uses them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::files {

// The drive roots whose bits are set in mask (bit 0 is A:, as GetLogicalDrives reports them), in
// letter order: "A:\", "C:\", ...
std::vector<std::string> DriveRoots(uint32_t mask);

// Makes path absolute against cwd (itself absolute) and cleans it: "/" becomes "\", "." and ".."
// parts and repeated separators go (".." never climbs above the root), no trailing separator except
// at a root. Roots: "C:\" (the letter upper-cased) and "\\server\share\". "\x" is x on cwd's drive;
// "D:x" is x in the root of D: unless cwd is on D:.
std::string WindowsAbsClean(std::string_view path, std::string_view cwd);

// The folder one level up from a cleaned absolute path, or "" at a root.
std::string WindowsParent(std::string_view abs);

}  // namespace corvane::files
