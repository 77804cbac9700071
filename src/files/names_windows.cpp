#include "files/names.h"
#include "files/win_names.h"

namespace corvane::files {

const size_t kMaxPathBytes = 32767 - 8;  // less "\\?\UNC\"
const size_t kMaxNameBytes = 255;

Status CheckSystemName(std::string_view name) { return CheckWindowsName(name); }

}  // namespace corvane::files
