// Checks of what the system layer promises about privacy, in each system's terms: on POSIX the mode
// (0600 for a file, 0700 for a folder); on Windows the access list (every entry for this user, the
// system account or the administrators only, and for a folder no entry inherited from its parent).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace corvane::testing {

::testing::AssertionResult IsPrivateFile(const std::string& path);
::testing::AssertionResult IsPrivateDir(const std::string& path);

// This process's id (for unique temporary names).
unsigned long ProcessId();

}  // namespace corvane::testing
