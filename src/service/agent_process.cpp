#include "service/agent_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corvane {

Result<pid_t> StartAsUser(const GraphicalSession& s, const std::vector<std::string>& argv, int logFd) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return InvalidArgument("agent: no absolute program path");
  const bool root = ::geteuid() == 0;
  if (!root && ::geteuid() != s.uid) return Error(ErrCode::kPermissionDenied, "agent: cannot run as another user");

  // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
  std::vector<gid_t> groups;
  if (root && !s.user.empty()) {
    // n goes in as the room available and comes back as the number needed. With 100 groups the
    // first call fails and sets n to 100, and the second fits.
    int n = 64;
    groups.resize(n);
    if (::getgrouplist(s.user.c_str(), s.gid, groups.data(), &n) < 0) {
      groups.resize(n);
      if (::getgrouplist(s.user.c_str(), s.gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(n);
  }
  // A list with just the primary group still replaces root's own supplementary groups in the
  // child.
  if (groups.empty()) groups.push_back(s.gid);

  std::vector<std::string> envText = {
      "HOME=" + (s.home.empty() ? std::string("/") : s.home),
      "USER=" + s.user,
      "LOGNAME=" + s.user,
      "SHELL=" + (s.shell.empty() ? std::string("/bin/sh") : s.shell),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  for (const auto& [k, v] : s.env) envText.push_back(k + "=" + v);
  // These pointers lead into the strings of envText, so that vector must not change from here on.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string cwd = s.home.empty() ? std::string("/") : s.home;

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return ErrnoError(errno, "agent: open /dev/null");
  const int out = logFd >= 0 ? logFd : devNull;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(devNull);
    return ErrnoError(e, "agent: fork");
  }
  // Failures from here on cannot be returned by StartAsUser. They show up later as exit status 126
  // (identity not set) or 127 (program not executed).
  if (pid == 0) {
    ::setsid();
    // The signal mask and ignored signals survive execve, so both are reset for the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(devNull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    if (root) {
      // The order matters: once setuid has given up root, the group calls would be refused.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(s.gid) != 0 || ::setuid(s.uid) != 0) ::_exit(126);
      // Dropping root must be final.
      if (s.uid != 0 && ::setuid(0) == 0) ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) (void)::chdir("/");
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(devNull);
  return pid;
}

// A returned status means the child has been reaped, so a second call for the same pid takes the
// error path. The value is in waitpid form: exit code 3 reads as 768.
std::optional<int> PollExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return 1 << 8;  // not our child any more (reaped elsewhere): counts as a failure, exit status 1
  return status;
}

int AgentExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void EndProcess(pid_t pid, std::chrono::milliseconds grace) {
  // kill treats 0 and negative pids as process groups or, for -1, every process it may signal.
  if (pid <= 0) return;
  if (PollExit(pid)) return;
  ::kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  // Blocks the calling thread, checking about every 20 ms; a grace of zero goes straight on to
  // SIGKILL.
  while (std::chrono::steady_clock::now() < end) {
    if (PollExit(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this wait has no time limit. Only an interrupted call is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane
