#include "files/names.h"
#include "files/win_names.h"

namespace corvane::files {

// The same bound as Linux's PATH_MAX. The extended form would take up to 32,767 characters, but few
// programs a user runs open paths that long, and each folder of a deeper tree costs the receiver one
// more walk of the whole path.
const size_t kMaxPathBytes = 4095;
const size_t kMaxNameBytes = 255;

Status CheckSystemName(std::string_view name) { return CheckWindowsName(name); }

}  // namespace corvane::files
