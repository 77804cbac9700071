/*
 * Builds two commands as argument vectors, one string per argument, so a path with spaces stays
 * whole without quoting.
 */
#include "update/installer.h"

#include <vector>

namespace corvane::update {

std::vector<std::string> InstallerArgv(const std::string& installer, bool elevate, const std::string& launcher) {
  std::vector<std::string> argv;
  if (elevate) argv.push_back(kPkexec);
  argv.push_back(kPackageTool);
  argv.push_back("-i");
  argv.push_back(installer);
  // Without elevate the front is dpkg itself, so the result is {launcher, "-i", installer}; with
  // it, dpkg stays as the second element.
  if (!launcher.empty()) argv.front() = launcher;
  return argv;
}

std::vector<std::string> ElevatedInstallArgv(const std::string& selfExe, const std::string& archive,
                                             const std::string& sha256, const std::string& launcher) {
  return {launcher.empty() ? std::string(kPkexec) : launcher, selfExe, kInstallUpdateFlag, archive, sha256};
}

}  // namespace corvane::update
