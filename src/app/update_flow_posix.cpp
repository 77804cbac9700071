// The update's installation and the restart on POSIX: the root step through pkexec and exec.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/update_flow.h"
#include "core/sys.h"
#include "update/installer.h"

namespace corvane {

namespace fs = std::filesystem;

Status runInstaller(const std::string& path, const std::string& sha256, const Getenv& env) {
  const std::string dir = fs::path(path).parent_path().string();
  const std::string archive = (fs::path(dir) / "update.zip").string();
  std::string launcher = IsDevBuild() ? env("HV_UPDATE_INSTALLER") : "";
  // A process running as root checks and installs in a folder of its own; the user's own program asks
  // for permission to run that step.
  if (IsSuperUser()) return update::InstallArchive(archive, sha256, update::kPrivateInstallBase, launcher);
  std::string self = SelfExePath();
  if (self.empty()) return Error("update: this program's path is unknown");
  auto argv = update::ElevatedInstallArgv(self, archive, sha256, launcher);
  return update::RunInstallerCommand(argv, dir, /*elevated=*/true);
}

int RunInstallUpdate(const std::string& archive, const std::string& sha256) {
  if (!IsSuperUser()) {
    std::fprintf(stderr, "Corvane: %s is only for the update step run as root\n", update::kInstallUpdateFlag);
    return 1;
  }
  // pkexec passes no environment: the package tool is the system's own.
  Status st = update::InstallArchive(archive, sha256, update::kPrivateInstallBase, "");
  if (!st.has_value()) {
    std::fprintf(stderr, "Corvane: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

Status RestartProgram(const std::string& exe, const std::vector<std::string>& args) {
  // Every descriptor but the standard three closes with the exec: the new program takes the
  // single-instance lock and the UI port afresh. They stay usable should the exec fail.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != self) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  return ErrnoError(errno, "exec " + exe);
}

}  // namespace corvane
