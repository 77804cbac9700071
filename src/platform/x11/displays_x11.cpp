// Displays from the XRandR monitors of the default screen.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <optional>

#include "platform/displays.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_errors.h"

namespace corvane::x11 {

std::vector<Display> X11Displays() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);

  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return OrderDisplays({}, 0, 0);
  bool lost = false;
  x11::KeepProcessOnIOError(dpy, &lost);
  std::vector<Display> found;
  int screenW = 0, screenH = 0;
  {
    x11::XErrorTrap trap(dpy);
    int scr = DefaultScreen(dpy);
    screenW = DisplayWidth(dpy, scr);
    screenH = DisplayHeight(dpy, scr);
    int evBase = 0, errBase = 0, major = 0, minor = 0;
    if (XRRQueryExtension(dpy, &evBase, &errBase) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int n = 0;
      XRRMonitorInfo* mons = XRRGetMonitors(dpy, RootWindow(dpy, scr), True, &n);
      if (mons && trap.Sync() == 0) {
        for (int i = 0; i < n; i++) {
          if (mons[i].width <= 0 || mons[i].height <= 0) continue;
          Display d;
          d.x = mons[i].x;
          d.y = mons[i].y;
          d.w = mons[i].width;
          d.h = mons[i].height;
          d.primary = mons[i].primary != 0;
          found.push_back(d);
        }
      }
      if (mons) XRRFreeMonitors(mons);
    }
    if (!lost) trap.Sync();
  }
  x11::ForgetConnection(dpy);
  XCloseDisplay(dpy);
  if (lost) found.clear();
  return OrderDisplays(found, screenW, screenH);
}

}  // namespace corvane::x11
