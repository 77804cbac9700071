/*
 * Builds the command line for the package tool, runs it as a child process and turns the way the
 * child ended into a Status. The elevated flag given to the run has to match the elevate that
 * built the vector, because it decides how exit codes 126 and 127 are read.
 */
#include "update/installer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/strings.h"

extern char** environ;

namespace corvane::update {

std::vector<std::string> InstallerArgv(const std::string& installer, bool elevate, const std::string& launcher) {
  std::vector<std::string> argv;
  if (elevate) argv.push_back(kPkexec);
  argv.push_back(kPackageTool);
  argv.push_back("-i");
  argv.push_back(installer);
  if (!launcher.empty()) argv.front() = launcher;
  return argv;
}

Status RunInstallerCommand(const std::vector<std::string>& argv, const std::string& workDir, bool elevated) {
  if (argv.empty()) return InvalidArgument("installer: empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null; the other pointers borrow from argv,
  // which outlives the call.
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is reported, not errno.
  if (rc != 0) return ErrnoError(rc, "start " + argv[0]);

  int status = 0;
  // A signal can interrupt the wait while the child still runs; waiting again keeps its exit
  // status from being lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(errno, "wait for " + argv[0]);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Ok();
    if (elevated && (code == 126 || code == 127)) return Error(ErrCode::kPermissionDenied, "@upd.cancelled");
    return Error(ErrCode::kUnknown, StrFormat("installer: exit status %d", code));
  }
  if (WIFSIGNALED(status)) return Error(ErrCode::kUnknown, StrFormat("installer: killed by signal %d", WTERMSIG(status)));
  return Error(ErrCode::kUnknown, "installer: ended abnormally");
}

}  // namespace corvane::update
