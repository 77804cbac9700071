#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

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

std::string MissingFileText() { return std::strerror(ENOENT); }

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

bool WithOneCpu(const std::function<void()>& fn) {
  cpu_set_t had;
  CPU_ZERO(&had);
  if (::sched_getaffinity(0, sizeof had, &had) != 0) return false;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &had)) first++;
  if (first == CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  fn();
  ::sched_setaffinity(0, sizeof had, &had);
  return true;
}

}  // namespace corvane::testing
