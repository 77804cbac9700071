// What the screen guard reads from the desktop: the window in front of the local user and the names
// of the running programs.
//
// Threading: a GuardPlatform is not thread-safe and its calls may block on the window system or on
// /proc. The guard makes one per session and calls it from one worker job at a time, never on the
// I/O thread. It owns its window-system connection and closes it on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane {

// The foreground window. Both texts are empty when no window is in front (or none can be told).
struct ForegroundInfo {
  std::string title;    // UTF-8, at most kMaxTitleChars characters
  std::string process;  // lower-cased executable file name of the window's process, no folder; may be empty
  friend bool operator==(const ForegroundInfo&, const ForegroundInfo&) = default;
};

// What the stream reads before each picture leaves the host: the window in front, and the top-level
// windows mapped since the previous read (a new window can be drawn before the window manager names
// it the active one).
struct ForegroundCheck {
  ForegroundInfo fg;
  std::vector<ForegroundInfo> mapped;
};

// Titles are cut to this many characters (code points).
inline constexpr size_t kMaxTitleChars = 511;

class GuardPlatform {
 public:
  virtual ~GuardPlatform() = default;
  // The window in front and its process. Never fails: anything that cannot be read is left empty.
  virtual ForegroundInfo ForegroundWindow() = 0;
  // The same as it stands now, cheap enough to ask for every picture, and the windows mapped since
  // the previous call. Everything the window system did before the call began is in the answer. The
  // first call reports no mapped windows. This default reads ForegroundWindow each time.
  virtual ForegroundCheck CheckForeground() { return ForegroundCheck{ForegroundWindow(), {}}; }
  // Whether ForegroundWindow can tell the window in front at all on this desktop. Where it cannot (a
  // Wayland compositor that tells no client), the guard says so to both sides instead of watching
  // nothing in silence.
  virtual bool ForegroundKnown() const { return true; }
  // The lower-cased executable names of the running processes, in no particular order (a name may
  // appear more than once). Empty when the list cannot be read.
  virtual std::vector<std::string> ProcessNames() = 0;
};

// The x11 backend on the display named `display` (empty: $DISPLAY). The connection is opened on the
// first ForegroundWindow call and opened again after it was lost; ProcessNames reads /proc.
// CheckForeground follows the window manager's _NET_ACTIVE_WINDOW and the active window's title as
// PropertyNotify events, and top-level maps as MapNotify on the root: one round trip per call while
// nothing changes.
std::unique_ptr<GuardPlatform> NewX11GuardPlatform(std::string display = "");
// The Windows backend: the foreground window (GetForegroundWindow, its title and the image of its
// process), the top-level windows shown since the previous check (by comparing the visible windows),
// and the process list from a Toolhelp snapshot.
std::unique_ptr<GuardPlatform> NewWindowsGuardPlatform();
// The backend of this build.
std::unique_ptr<GuardPlatform> NewGuardPlatform();

// Linux helpers, exposed for tests.
// The executable names of the processes under procRoot ("/proc"): for each numeric entry, the file
// name of its "exe" link, or of the first word of its "cmdline" when the link cannot be read (another
// user's process); entries with neither (kernel threads, processes that ended mid-walk) are skipped.
// Lower-cased. An unreadable procRoot gives an empty list.
std::vector<std::string> ProcessNamesIn(const std::string& procRoot);
// The lower-cased file name of /proc/<pid>/exe under procRoot; empty when it cannot be read.
std::string ProcessImageName(const std::string& procRoot, long pid);
// Valid UTF-8 from arbitrary bytes (each byte of a malformed sequence becomes U+FFFD), cut to at most
// maxChars code points.
std::string CleanUtf8(std::string_view bytes, size_t maxChars);

}  // namespace corvane
