/*
 * Sets the POSIX length limits and accepts every name as given.
 */
#include <limits.h>

#include "files/names.h"

namespace corvane::files {

// PATH_MAX counts the terminating null; NAME_MAX does not.
const size_t kMaxPathBytes = PATH_MAX - 1;
const size_t kMaxNameBytes = NAME_MAX;

Status CheckSystemName(std::string_view) { return Ok(); }

}  // namespace corvane::files
