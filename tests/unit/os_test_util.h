// Checks of what the system layer promises about privacy, in each system's terms: on POSIX the mode
// (0600 for a file, 0700 for a folder); on Windows the access list (every entry for this user, the
// system account or the administrators only, and for a folder no entry inherited from its parent).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane::testing {

::testing::AssertionResult IsPrivateFile(const std::string& path);
::testing::AssertionResult IsPrivateDir(const std::string& path);

// The system's text for a missing file (as the system layer reports it: strerror(ENOENT) on POSIX, the
// message of ERROR_FILE_NOT_FOUND on Windows).
std::string MissingFileText();

// This process's id (for unique temporary names).
unsigned long ProcessId();

// Sets or removes a variable of this process's environment (as std::getenv sees it).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// A new empty folder under the system's temporary folder, its name starting with prefix; "/" between
// the parts. Throws std::runtime_error when none can be made.
std::string MakeTempDir(const std::string& prefix);

// Runs fn while this process may use only one processor (the calling thread on POSIX, where the mask
// is each thread's), then gives back the processors it had. False, with fn not run, when the system
// refuses to narrow them.
bool WithOneCpu(const std::function<void()>& fn);

}  // namespace corvane::testing
