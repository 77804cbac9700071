// The program's roles that depend on the system: the system service and its agent, the application
// window and the watch over it. window_role_linux.cpp holds the Linux forms (systemd, the control
// socket); window_role_windows.cpp the Windows ones (the service manager, named events).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/result.h"

namespace corvane {

// The application window's title (the page's title).
extern const char* const kProgramWindowTitle;

// The service role ("-service"): runs the service and returns its exit status. On Windows only the
// service manager may start it; any other start ends with a message and status 1.
int RunServiceRole(const std::string& selfExe);

// Makes this process the service's agent ("--agent"). False (with the reason on standard error) where
// the system has no agent role.
bool BecomeAgent();

// True when the system service answers: a user's start is then a window on the user's agent.
bool ServiceAnswers();

// The service answers on its socket: this process becomes a window on the user's agent. Waits for the
// agent (asking the service to start it), shows its interface in an app window, and returns when the
// window closes or the agent stopped answering for three checks 2 s apart. Returns the exit status.
// With background the window is minimised once it appears.
int RunWindowProcess(bool background);

// The agent's hooks: bring the user's window forward (a thread of its own), and ask the service for
// the secure attention sequence.
void AgentAttentionRole(const std::string& selfExe);
Status RequestSecureAttentionRole();
// The agent's OpenURL hook: opens the link for the signed-in user (on Windows the agent runs under the
// service's account, so the link is opened as the session's user).
Status AgentOpenURLRole(const std::string& url);
// The agent's ui.url, once written: readable by the session's user, whose window processes read it
// (on Windows the agent runs under the service's account; on Linux it is that user already).
Status ShareAgentAddress(const std::string& urlFile);

// Opens the program's window on url with the data directory's browser profile: the id of the window's
// process to watch, or 0 when the default browser shows the page (nothing to watch).
Result<int64_t> OpenProgramWindow(const std::string& url, const std::string& dataDir);

// Minimises the program's window once it appears (within 30 s), on a thread of its own.
void MinimizeWhenShown();

// Watches the stand-alone program's window process: calls onClosed (on the watcher's thread) when the
// window ends. A browser that hands the window over to one already running on the same profile ends at
// once with status 0; that is not a closed window.
class WindowWatch {
 public:
  WindowWatch() = default;
  ~WindowWatch() { Stop(); }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  void Start(int64_t pid, std::function<void()> onClosed);
  // Ends the window (when it still runs) and the watcher.
  void Stop();

 private:
  int64_t pid_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane
