// The process list and process image names from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "platform/guard_platform.h"

namespace corvane {
namespace {

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The target of a symbolic link; empty when it cannot be read.
std::string readLink(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  // The kernel marks a program whose file was removed or replaced while it runs.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (EndsWith(target, kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The first word of the command line (argv[0]); empty for kernel threads and ended processes.
std::string firstArg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

bool isPid(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; p++) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

std::string ProcessImageName(const std::string& procRoot, long pid) {
  if (pid <= 0) return "";
  return ToLower(baseName(readLink(procRoot + "/" + std::to_string(pid) + "/exe")));
}

std::vector<std::string> ProcessNamesIn(const std::string& procRoot) {
  std::vector<std::string> names;
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (!isPid(e->d_name)) continue;
    const std::string dir = procRoot + "/" + e->d_name;
    std::string name = baseName(readLink(dir + "/exe"));
    if (name.empty()) name = baseName(firstArg(dir + "/cmdline"));
    if (name.empty()) continue;  // a kernel thread, or a process that ended while we looked
    names.push_back(ToLower(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace corvane
