// The window roles on Linux: the window process of the service case, and the stand-alone program's
// window watcher.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace corvane {

// The service answers on its socket: this process becomes a window on the user's agent. Waits for the
// agent (asking the service to start it), shows its interface in an app window, and returns when the
// window closes or the agent stopped answering for three checks 2 s apart. Returns the exit status.
// With background the window is minimised once it appears.
int RunWindowProcess(bool background);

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

  void Start(pid_t pid, std::function<void()> onClosed);
  // Ends the window (when it still runs) and the watcher.
  void Stop();

 private:
  pid_t pid_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane
