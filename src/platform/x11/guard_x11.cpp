// The screen guard's view of an X11 desktop: the active window as the window manager reports it
// (_NET_ACTIVE_WINDOW), its title (_NET_WM_NAME, else WM_NAME) and its process (_NET_WM_PID and
// /proc/PID/exe); the process list comes from /proc.
//
// CheckForeground, asked for every picture the stream sends, listens instead of reading everything
// again: PropertyNotify on the root (the active window) and on the active window (its title; its
// DestroyNotify too, as a window manager may go on naming a closed window the active one), and
// MapNotify of the root's children (new top-level windows, which a window manager frames). Each call
// makes one round trip, reading _NET_ACTIVE_WINDOW: Xlib queues every event the server sent before
// the reply, so whatever the server did before the call is known when it returns; the title and the
// process are read again only when the active window or its title changed.
#include "core/log.h"
#include "platform/guard_platform.h"
#include "platform/x11/x11_errors.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

// Property values are read up to this many bytes: a title longer than that is cut anyway.
constexpr long kMaxPropertyLongs = 4096;  // 16 KiB

// ISO 8859-1 (the STRING type) to UTF-8.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

class X11GuardPlatform : public GuardPlatform {
 public:
  explicit X11GuardPlatform(std::string display) : display_(std::move(display)) {}
  ~X11GuardPlatform() override { disconnect(); }

  ForegroundInfo ForegroundWindow() override {
    if (!connect()) return {};
    ForegroundInfo out;
    {
      x11::XErrorTrap trap(dpy_);
      out = read(trap);
    }
    if (lost_) {
      disconnect();
      return {};
    }
    return out;
  }

  ForegroundCheck CheckForeground() override {
    if (!connect()) return {};
    ForegroundCheck out;
    {
      x11::XErrorTrap trap(dpy_);
      out = check(trap);
    }
    if (lost_) {
      disconnect();
      return {};
    }
    return out;
  }

  std::vector<std::string> ProcessNames() override { return ProcessNamesIn("/proc"); }

 private:
  bool connect() {
    if (dpy_) return true;
    dpy_ = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!dpy_) {
      if (!openFailLogged_) {
        Logf("screen guard: cannot open the X display %s", display_.empty() ? "$DISPLAY" : display_.c_str());
        openFailLogged_ = true;
      }
      return false;
    }
    openFailLogged_ = false;
    lost_ = false;
    x11::KeepProcessOnIOError(dpy_, &lost_);
    root_ = DefaultRootWindow(dpy_);
    netActive_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    netName_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    netPid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    return true;
  }

  void disconnect() {
    listening_ = false;
    watched_ = None;
    watchedInfo_ = {};
    if (!dpy_) return;
    x11::ForgetConnection(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  // One property of win as raw bytes (format 8) or as longs (format 32). False when the window has no
  // such property of the wanted type, or the request failed (the window is gone).
  bool property(x11::XErrorTrap& trap, Window win, Atom prop, Atom type, int* format, std::string* bytes,
                std::vector<unsigned long>* longs, Atom* gotType = nullptr) {
    Atom actual = 0;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy_, win, prop, 0, kMaxPropertyLongs, False, type, &actual, &fmt, &n, &after, &data);
    bool ok = rc == Success && !lost_ && trap.Code() == 0 && actual != None && data != nullptr;
    if (ok && type != AnyPropertyType && actual != type) ok = false;
    if (ok) {
      *format = fmt;
      if (gotType) *gotType = actual;
      if (fmt == 8 && bytes) {
        bytes->assign(reinterpret_cast<const char*>(data), n);
      } else if (fmt == 32 && longs) {
        // Xlib hands format-32 items over as longs.
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        longs->assign(v, v + n);
      } else {
        ok = false;
      }
    }
    if (data) XFree(data);
    return ok;
  }

  ForegroundInfo read(x11::XErrorTrap& trap) {
    int fmt = 0;
    std::vector<unsigned long> active;
    if (!property(trap, root_, netActive_, XA_WINDOW, &fmt, nullptr, &active) || active.empty()) {
      if (!lost_ && !noActiveLogged_) {
        Logf(
            "screen guard: the window manager does not report the active window (_NET_ACTIVE_WINDOW); "
            "treating it as no window");
        noActiveLogged_ = true;
      }
      trap.Reset();
      return {};
    }
    const Window win = static_cast<Window>(active[0]);
    if (win == None) return {};

    ForegroundInfo out;
    std::string raw;
    if (property(trap, win, netName_, utf8_, &fmt, &raw, nullptr)) {
      out.title = CleanUtf8(raw, kMaxTitleChars);
    } else {
      trap.Reset();
      out.title = legacyName(trap, win);
    }
    if (lost_) return {};

    std::vector<unsigned long> pid;
    if (property(trap, win, netPid_, XA_CARDINAL, &fmt, nullptr, &pid) && !pid.empty()) {
      // _NET_WM_PID is a CARDINAL (32 bits) whatever the size of long.
      out.process = ProcessImageName("/proc", static_cast<long>(pid[0] & 0xFFFFFFFFul));
    }
    trap.Reset();
    return out;
  }

  ForegroundCheck check(x11::XErrorTrap& trap) {
    const bool first = !listening_;
    if (first) {
      XSelectInput(dpy_, root_, PropertyChangeMask | SubstructureNotifyMask);
      listening_ = true;
    }
    int fmt = 0;
    std::vector<unsigned long> active;
    Window win = None;
    if (property(trap, root_, netActive_, XA_WINDOW, &fmt, nullptr, &active) && !active.empty()) {
      win = static_cast<Window>(active[0]);
    }
    trap.Reset();
    if (lost_) return {};

    bool titleChanged = false;
    std::vector<Window> maps;
    while (XEventsQueued(dpy_, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.window == watched_ &&
          (ev.xproperty.atom == netName_ || ev.xproperty.atom == XA_WM_NAME)) {
        titleChanged = true;
      } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == watched_) {
        // A window manager may leave _NET_ACTIVE_WINDOW naming a window that is gone: read as no title.
        titleChanged = true;
      } else if (ev.type == MapNotify && ev.xmap.event == root_) {
        maps.push_back(ev.xmap.window);
      }
    }
    if (win == root_) win = None;  // never a window of its own (and its event mask is ours)
    if (win != watched_) {
      // Listen first, then read: a change after the read is then an event on the next call.
      if (watched_ != None) XSelectInput(dpy_, watched_, NoEventMask);  // may be gone already
      if (win != None) XSelectInput(dpy_, win, PropertyChangeMask | StructureNotifyMask);
      watched_ = win;
      watchedInfo_ = win == None ? ForegroundInfo{} : describe(trap, win, true);
    } else if (titleChanged && win != None) {
      watchedInfo_.title = titleOf(trap, win);
    }
    trap.Reset();
    ForegroundCheck out;
    out.fg = watchedInfo_;
    if (!first) {
      for (Window w : maps) {
        if (Window titled = titledIn(trap, w, 2); titled != None) out.mapped.push_back(describe(trap, titled, true));
        trap.Reset();
      }
    }
    if (lost_) return {};
    return out;
  }

  std::string titleOf(x11::XErrorTrap& trap, Window win) {
    int fmt = 0;
    std::string raw;
    if (property(trap, win, netName_, utf8_, &fmt, &raw, nullptr)) return CleanUtf8(raw, kMaxTitleChars);
    trap.Reset();
    return legacyName(trap, win);
  }

  ForegroundInfo describe(x11::XErrorTrap& trap, Window win, bool withProcess) {
    ForegroundInfo out;
    out.title = titleOf(trap, win);
    if (lost_) return {};
    int fmt = 0;
    std::vector<unsigned long> pid;
    if (withProcess && property(trap, win, netPid_, XA_CARDINAL, &fmt, nullptr, &pid) && !pid.empty()) {
      out.process = ProcessImageName("/proc", static_cast<long>(pid[0] & 0xFFFFFFFFul));
    }
    trap.Reset();
    return out;
  }

  // win, or the first of its descendants down to `depth` levels that has a title: a window manager
  // maps its frame, which holds the application's window.
  Window titledIn(x11::XErrorTrap& trap, Window win, int depth) {
    if (!titleOf(trap, win).empty()) return win;
    trap.Reset();
    if (depth == 0 || lost_) return None;
    Window rootRet = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, win, &rootRet, &parent, &children, &n) || lost_) {
      trap.Reset();
      return None;
    }
    std::vector<Window> kids(children, children + n);
    if (children) XFree(children);
    for (Window c : kids) {
      if (Window t = titledIn(trap, c, depth - 1); t != None) return t;
    }
    return None;
  }

  // WM_NAME in whatever encoding it was stored.
  std::string legacyName(x11::XErrorTrap& trap, Window win) {
    int fmt = 0;
    Atom type = None;
    std::string raw;
    if (!property(trap, win, XA_WM_NAME, AnyPropertyType, &fmt, &raw, nullptr, &type)) {
      trap.Reset();
      return "";
    }
    if (type == XA_STRING) return CleanUtf8(latin1ToUtf8(raw), kMaxTitleChars);
    if (type == utf8_) return CleanUtf8(raw, kMaxTitleChars);
    // COMPOUND_TEXT and other encodings: let Xlib convert, else keep what is valid of the bytes.
    XTextProperty tp{};
    tp.value = reinterpret_cast<unsigned char*>(raw.data());
    tp.encoding = type;
    tp.format = 8;
    tp.nitems = raw.size();
    char** list = nullptr;
    int count = 0;
    std::string text;
    if (Xutf8TextPropertyToTextList(dpy_, &tp, &list, &count) >= Success && list) {
      for (int i = 0; i < count; i++) text += list[i];
      XFreeStringList(list);
    } else {
      text = raw;
    }
    return CleanUtf8(text, kMaxTitleChars);
  }

  std::string display_;
  ::Display* dpy_ = nullptr;
  bool lost_ = false;
  bool openFailLogged_ = false;
  bool noActiveLogged_ = false;
  Window root_ = None;
  Atom netActive_ = None, netName_ = None, netPid_ = None, utf8_ = None;
  // CheckForeground's state: events selected on the root, the active window listened to, and what
  // it is.
  bool listening_ = false;
  Window watched_ = None;
  ForegroundInfo watchedInfo_;
};

}  // namespace

std::unique_ptr<GuardPlatform> NewX11GuardPlatform(std::string display) {
  return std::make_unique<X11GuardPlatform>(std::move(display));
}

}  // namespace corvane
