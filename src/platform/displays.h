// The display list: every monitor of the desktop in virtual-desktop pixels, primary first.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace corvane {

// One monitor. `name` is "Display %d (%dx%d)" with index + 1, the width and the height.
struct Display {
  int index = 0;
  std::string name;
  int x = 0, y = 0;  // top-left corner on the virtual desktop (may be negative on some systems)
  int w = 0, h = 0;  // physical pixels
  bool primary = false;

  friend bool operator==(const Display&, const Display&) = default;
};

// JSON form sent to the viewer: "index", "name", "x", "y", "w", "h", "primary".
void to_json(nlohmann::json& j, const Display& d);

// The current monitors of this build's backend, never empty. Safe from any thread (serialised by a
// process-wide mutex); blocks on the window system, so call it off the I/O thread or accept a short
// stall. The x11 backend reads the XRandR monitors of the display named by $DISPLAY.
std::vector<Display> Displays();

// Watches the desktop's monitors. While the watch lives, changed() is called (on the watch's own
// thread; it must return quickly) after every change of the monitor layout: a monitor added, removed,
// moved or resized. Calls may come for changes that leave Displays() as it was; callers compare.
class DisplayWatch {
 public:
  virtual ~DisplayWatch() = default;  // stops the watch; no call of changed() runs after it returns
};
// The x11 backend selects the XRandR screen, CRTC and output events of the display named by $DISPLAY;
// null when it cannot be opened or has no XRandR.
std::unique_ptr<DisplayWatch> WatchDisplays(std::function<void()> changed);

// Orders and names monitors as Displays() returns them: every primary monitor first, then the others
// (when none is marked primary, the first found counts as primary),
// each group in the order given; index and name are rewritten from the final position. When `found`
// is empty the result is the single primary "Display 1" at (0, 0) of size fallbackW x fallbackH.
std::vector<Display> OrderDisplays(const std::vector<Display>& found, int fallbackW, int fallbackH);

}  // namespace corvane
