// The names Windows gives a meaning of its own, as pure functions (tested on every system; the
// Windows build refuses such names from the peer).
#pragma once

#include <string_view>

#include "core/result.h"

namespace corvane::files {

// True for the device names the system reserves in every folder: CON, PRN, AUX, NUL, COM1 to COM9 and
// LPT1 to LPT9 (the digits also as superscript 1, 2, 3), in any case, alone or followed by an extension
// ("nul.txt", "Com1.tar.gz"), and also once the trailing dots and spaces that the system strips from
// every name are gone ("CON ", "aux."). Opening such a name reaches the device, not a file.
bool IsReservedWindowsName(std::string_view name);

// Ok when name can be a file or folder name on Windows as given. Refused (kInvalidArgument):
// a reserved device name, "reserved name %q (a device on Windows)"; a name that ends with a dot or a
// space, which the system would store under another name, "name ends with a dot or a space: %q".
Status CheckWindowsName(std::string_view name);

}  // namespace corvane::files
