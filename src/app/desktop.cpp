/*
 * Opens links and shows error dialogs by handing the work to the desktop's own programs. onPath
 * first finds an installed program, then spawnDetached starts it in a session of its own, so
 * nothing waits for it to end. Fatal relies on this: the dialog can stay on screen after the
 * process has exited.
 */
#include "app/desktop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.h"

extern char** environ;

namespace corvane {
namespace {

bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // The last entry has no colon after it, so end becomes p.size() and start moves past it:
  // "/usr/bin:/bin" is 13 long, start goes 0, 9, 14 and the loop stops.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts argv detached: a double fork so no zombie is left behind and nothing waits for it.
Status spawnDetached(const std::vector<std::string>& argv) {
  // args borrows the strings of argv and is built before the fork, because the child of a threaded
  // process may only make async-signal-safe calls, and allocating is not one.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return ErrnoError(errno, "fork");
  if (child == 0) {
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(grand < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Ok means that both forks worked; whether execvp succeeds in the grandchild is not known here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("could not start " + argv[0]);
  return Ok();
}

}  // namespace

Status OpenBrowser(const std::string& url) {
  if (!onPath("xdg-open")) return Error(ErrCode::kUnavailable, "no default browser (xdg-open not found)");
  return spawnDetached({"xdg-open", url});
}

void ShowErrorDialog(const std::string& text) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  if (onPath("zenity")) {
    (void)spawnDetached({"zenity", "--error", "--title=Corvane", "--text=" + text});
  } else if (onPath("kdialog")) {
    (void)spawnDetached({"kdialog", "--title", "Corvane", "--error", text});
  } else if (onPath("xmessage")) {
    (void)spawnDetached({"xmessage", "-center", "Corvane: " + text});
  }
}

void Fatal(const std::string& text, bool dialog) {
  LogLine(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (dialog) ShowErrorDialog(text);
  std::exit(1);
}

}  // namespace corvane
