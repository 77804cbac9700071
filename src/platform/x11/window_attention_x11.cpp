/*
 * Finds another program's top-level window by its exact title and asks the window manager to
 * minimize it or bring it to the user's notice. Each public call opens its own display connection
 * through Conn, searches with findTitled, sends its requests and syncs before the connection
 * closes. Windows may vanish at any moment during this, so X errors are swallowed for the length
 * of the call and show up only as failed lookups.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "platform/window_attention.h"

namespace corvane {
namespace {

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that is absent, empty or
// of another type. The length 256 counts 32-bit units, so at most 1024 bytes of the title are
// read.
std::string windowTitle(Display* dpy, Window w, Atom netName, Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, netName, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success && data &&
      format == 8) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Top-level client windows: the window manager's list when it keeps one, else the root's children
// and their children (the frames a window manager without that list puts around clients).
std::vector<Window> topLevels(Display* dpy, Window root) {
  std::vector<Window> out;
  Atom clientList = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands out format 32 items as unsigned long, which is 8 bytes wide on 64-bit Linux, so
    // reading them as uint32_t would split each window id in two.
    auto* ws = reinterpret_cast<unsigned long*>(data);
    out.assign(ws, ws + n);
  }
  if (data) XFree(data);
  if (!out.empty()) return out;
  Window r = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(children[i]);
    Window r2 = 0, p2 = 0, *kids = nullptr;
    unsigned int kc = 0;
    // A child can be gone by now; the query then fails and only its own children are left out.
    if (XQueryTree(dpy, children[i], &r2, &p2, &kids, &kc)) {
      out.insert(out.end(), kids, kids + kc);
      if (kids) XFree(kids);
    }
  }
  if (children) XFree(children);
  return out;
}

// Xlib's default handler ends the process on an error such as BadWindow. Returning instead lets
// the failed call report failure to its caller.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// The window to attend to, or 0.
Window findTitled(Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy);
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Window first = 0, visible = 0;
  for (Window w : topLevels(dpy, root)) {
    if (windowTitle(dpy, w, netName, utf8) != title) continue;
    if (!first) first = w;
    XWindowAttributes a;
    // IsViewable means the window and all its ancestors are mapped. The last viewable match wins;
    // an unmapped one, such as a minimized window, is used only when no match is viewable.
    if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) visible = w;
  }
  return visible ? visible : first;
}

// Members initialize in this order and the destructor undoes them by hand: closing the display
// syncs and can still deliver errors, so the old handler comes back only after that.
struct Conn {
  Display* dpy = XOpenDisplay(nullptr);
  XErrorHandler old = XSetErrorHandler(ignoreErrors);
  ~Conn() {
    if (dpy) XCloseDisplay(dpy);
    XSetErrorHandler(old);
  }
};

}  // namespace

bool HasWindowTitled(const std::string& title) {
  Conn c;
  return c.dpy && findTitled(c.dpy, title) != 0;
}

bool MinimizeWindow(const std::string& title) {
  Conn c;
  if (!c.dpy) return false;
  Window w = findTitled(c.dpy, title);
  if (!w) return false;
  // This is a request to the window manager; the true returned below means it was sent, not that
  // the window is now minimized.
  XIconifyWindow(c.dpy, w, DefaultScreen(c.dpy));
  XSync(c.dpy, False);
  return true;
}

bool AttendWindow(const std::string& title) {
  Conn c;
  if (!c.dpy) return false;
  Window w = findTitled(c.dpy, title);
  if (!w) return false;
  Window root = DefaultRootWindow(c.dpy);
  // Mapping brings a minimized window back; one already mapped is just raised.
  XMapRaised(c.dpy, w);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(c.dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 1;  // from an application
  ev.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the substructure masks because that is where a window
  // manager listens for such requests.
  XSendEvent(c.dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XWMHints* hints = XGetWMHints(c.dpy, w);
  XWMHints fresh{};
  // A window without hints gets a zeroed set. Otherwise the flag is added to the existing hints,
  // so that its icon and input settings survive the write.
  XWMHints* h = hints ? hints : &fresh;
  h->flags |= XUrgencyHint;
  XSetWMHints(c.dpy, w, h);
  if (hints) XFree(hints);
  XSync(c.dpy, False);
  return true;
}

}  // namespace corvane
