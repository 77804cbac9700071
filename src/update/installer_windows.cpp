// Windows: the update's installation steps are those of the Linux package (pkexec and the package
// tool), which this system does not have; they fail with a reason instead of pretending to install.
#include "update/installer.h"

namespace corvane::update {

Status InstallArchive(const std::string&, const std::string&, const std::string&, const std::string&) {
  return Error(ErrCode::kUnavailable, "installing updates is not supported on Windows yet");
}

Status RunInstallerCommand(const std::vector<std::string>& argv, const std::string&, bool) {
  return Error(ErrCode::kUnavailable,
               "installing updates is not supported on Windows yet (" + (argv.empty() ? std::string() : argv[0]) + ")");
}

}  // namespace corvane::update
