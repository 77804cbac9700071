// The update's installation on Windows. The Linux package steps (pkexec, the package tool) have no
// counterpart here yet: an offered update says that it cannot be installed, and the program is never
// restarted as if one had been.
#include <cstdio>

#include "app/update_flow.h"
#include "update/installer.h"

namespace corvane {

Status runInstaller(const std::string&, const std::string&, const Getenv&) {
  return Error(ErrCode::kUnavailable, "installing updates is not supported on Windows yet");
}

int RunInstallUpdate(const std::string&, const std::string&) {
  std::fprintf(stderr, "Corvane: %s is a step of the Linux update and does nothing on Windows\n",
               update::kInstallUpdateFlag);
  return 1;
}

Status RestartProgram(const std::string& exe, const std::vector<std::string>&) {
  return Error(ErrCode::kUnavailable, "restarting " + exe + " after an update is not supported on Windows yet");
}

}  // namespace corvane
