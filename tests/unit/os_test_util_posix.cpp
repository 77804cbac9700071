#include <sys/stat.h>
#include <unistd.h>

#include "os_test_util.h"

namespace corvane::testing {
namespace {

::testing::AssertionResult hasMode(const std::string& path, unsigned want) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot stat " << path;
  unsigned mode = st.st_mode & 0777;
  if (mode != want) return ::testing::AssertionFailure() << path << " has mode 0" << std::oct << mode;
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult IsPrivateFile(const std::string& path) { return hasMode(path, 0600); }
::testing::AssertionResult IsPrivateDir(const std::string& path) { return hasMode(path, 0700); }

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace corvane::testing
