// A private headless GNOME desktop for a test: its own session bus (dbus-daemon), XDG_RUNTIME_DIR (a
// fresh temporary folder), PipeWire with WirePlumber, and `mutter --headless --wayland --no-x11` with
// the virtual monitors asked for. Every process runs in one process group that goes with the object.
// While it lives, this process's environment points at it (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, no DISPLAY); the previous values come back afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A child whose standard output is read line by line.
class ChildLines {
 public:
  ChildLines(pid_t pid, int outFd, int inFd) : pid_(pid), out_(outFd), in_(inFd) {}
  ~ChildLines();
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;
  // The first line from now on (lines read earlier but not yet returned count) for which match is
  // true; nothing when none came within the timeout or the child closed its output.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds timeout);
  // Drops the lines read so far (and forgets them for Seen).
  void Clear() {
    pending_.clear();
    seen_.clear();
  }
  // Every line read since the last Clear, returned by WaitFor or not.
  const std::vector<std::string>& Seen() const { return seen_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
  int out_, in_;
  std::string partial_;
  std::vector<std::string> pending_;
  std::vector<std::string> seen_;
};

class MutterDesktop {
 public:
  // monitors: "1280x720" each. Returns null and sets *err when the desktop does not come up in 15 s.
  static std::unique_ptr<MutterDesktop> Start(const std::vector<std::string>& monitors, std::string* err);
  ~MutterDesktop();
  MutterDesktop(const MutterDesktop&) = delete;
  MutterDesktop& operator=(const MutterDesktop&) = delete;

  // Starts build/bin/corvane-wlprobe (with the given arguments) on this desktop and waits for its
  // "ready" line.
  std::unique_ptr<ChildLines> StartProbe(std::string* err, const std::vector<std::string>& args = {});

  const std::string& RuntimeDir() const { return runtimeDir_; }

 private:
  MutterDesktop() = default;
  pid_t spawn(const std::vector<std::string>& argv, bool inGroup);
  pid_t pgid_ = -1;
  std::vector<pid_t> children_;
  std::string runtimeDir_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

// The folder of the build's programs (build/bin), found from this test's own path (build/tests/...).
std::string BuildBinDir();

}  // namespace corvane::testing
