// Turning relative paths and names from the peer into safe names under a destination folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::files {

// Checks a relative path from the peer and splits it into parts. Rejected ("invalid path %q" with the
// received text quoted): empty, beginning with "/", an empty, "." or ".." part. In every part the
// characters < > : " | ? * \ are replaced by "_", and so are control characters (U+0000 to U+001F and
// U+007F), which no sender produces from a real name and which a C file-system call would cut short.
// Then every part must pass CheckSystemName (on Windows: no reserved device name, no trailing dot or
// space), whose error is returned as it is.
Result<std::vector<std::string>> safeRel(const std::string& rel);

// Whether this system can store a file under name as given: always on POSIX; on Windows see
// CheckWindowsName (files/win_names.h).
Status CheckSystemName(std::string_view name);

// The platform's limits on what a received path may become: a whole path of at most kMaxPathBytes
// bytes, each part at most kMaxNameBytes (POSIX: PATH_MAX - 1 and NAME_MAX; Windows: 4,095 bytes, reached
// through the extended path form, and 255 bytes, which never exceeds the system's 255 characters).
extern const size_t kMaxPathBytes;
extern const size_t kMaxNameBytes;

// Checks that parts (from safeRel of rel), joined under a destination folder of destBytes bytes, fit
// the platform's limits with reserve bytes to spare in the last part and in the whole path (a file
// is written as "<name>.hvpart" first). Refused, before anything touches the disk: "path too long: N
// bytes in N parts (at most N under this folder)" and "name too long: %q... (N bytes, at most N)".
// As every part takes at least two bytes with its separator, the byte limit also bounds the number
// of parts (about 2,000).
Status PathFits(size_t destBytes, const std::string& rel, const std::vector<std::string>& parts, size_t reserve);

// A name that is free in folder: name itself when nothing is there (not following links); otherwise
// "base (n)ext" for the first n = 1, 2, ... that is free, ext being the text from the last "." of name.
std::string uniqueName(const std::string& folder, const std::string& name);

// Text in double quotes with escapes for quotes, backslashes and bytes that are not printable, for
// error messages about names from the peer.
std::string Quote(std::string_view s);

}  // namespace corvane::files
