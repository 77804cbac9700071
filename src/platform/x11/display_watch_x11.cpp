// Monitor layout changes from XRandR events, on a thread with a display connection of its own. Not
// every change comes with an event (monitors defined with RandR 1.5's SetMonitor, as virtual and
// headless servers use them, send none), so the monitor list is also compared every kRecheck.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "platform/displays.h"
#include "platform/x11/x11_errors.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace corvane {
namespace {

constexpr int kRecheckMs = 1000;

using Layout = std::vector<std::tuple<int, int, int, int, bool>>;

Layout monitors(::Display* dpy) {
  Layout out;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
  for (int i = 0; m && i < n; ++i) out.emplace_back(m[i].x, m[i].y, m[i].width, m[i].height, m[i].primary != 0);
  if (m) XRRFreeMonitors(m);
  out.emplace_back(DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)), 0, 0, false);
  return out;
}

class X11DisplayWatch final : public DisplayWatch {
 public:
  X11DisplayWatch(::Display* dpy, int eventBase, std::function<void()> changed)
      : dpy_(dpy),
        eventBase_(eventBase),
        changed_(std::move(changed)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~X11DisplayWatch() override {
    stop_ = true;
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    x11::ForgetConnection(dpy_);
    XCloseDisplay(dpy_);
  }

 private:
  void run() {
    bool lost = false;
    x11::XErrorTrap trap(dpy_);
    x11::KeepProcessOnIOError(dpy_, &lost);
    XRRSelectInput(
        dpy_, DefaultRootWindow(dpy_),
        RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask | RROutputPropertyNotifyMask);
    Layout last = monitors(dpy_);
    while (!stop_ && !lost) {
      bool changed = false;
      if (XPending(dpy_) == 0) {
        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, wake_ >= 0 ? 2 : 1, kRecheckMs) == 0) {
          Layout now = monitors(dpy_);
          changed = now != last;
          last = std::move(now);
        }
        if (stop_) break;
      }
      while (!lost && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == eventBase_ + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          changed = true;
        } else if (ev.type == eventBase_ + RRNotify) {
          changed = true;
        }
      }
      if (changed && !lost) last = monitors(dpy_);
      if (changed && !stop_ && changed_) changed_();
    }
    if (lost) Logf("display watch: the display connection was lost");
  }

  ::Display* dpy_;
  const int eventBase_;
  const std::function<void()> changed_;
  const int wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DisplayWatch> WatchDisplays(std::function<void()> changed) {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::make_unique<X11DisplayWatch>(dpy, eventBase, std::move(changed));
}

}  // namespace corvane
