// AttendWindow and HasWindowTitled against private Xvfb servers: the exact title only, the visible
// window before a hidden one, the urgency hint, and activation through a real window manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/window_attention.h"
#include "xvfb_server.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::XvfbServer;
using testing::eventually;

struct Client {
  explicit Client(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
  ~Client() {
    if (dpy) XCloseDisplay(dpy);
  }
  Window make(const std::string& title, bool utf8Only, bool mapped) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 20, 20, 200, 100, 0, 0, 0xFFFFFF);
    if (utf8Only) {
      XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    } else {
      XStoreName(dpy, w, title.c_str());
    }
    if (mapped) XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
  }
  bool urgent(Window w) {
    XWMHints* h = XGetWMHints(dpy, w);
    bool u = h && (h->flags & XUrgencyHint);
    if (h) XFree(h);
    return u;
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }
  Window active() {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && n == 1) {
      w = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    return w;
  }
  ::Display* dpy;
};

class WindowAttention : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    x_ = XvfbServer::Start(800, 600, 24, {}, &err);
    ASSERT_TRUE(x_) << err;
    const char* old = std::getenv("DISPLAY");
    if (old) oldDisplay_ = old;
    ::setenv("DISPLAY", x_->Name().c_str(), 1);
  }
  void TearDown() override {
    if (oldDisplay_.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", oldDisplay_.c_str(), 1);
    }
  }
  std::unique_ptr<XvfbServer> x_;
  std::string oldDisplay_;
};

TEST_F(WindowAttention, OnlyTheExactTitleAndTheVisibleWindowFirst) {
  Client c(x_->Name());
  ASSERT_TRUE(c.dpy);
  EXPECT_FALSE(HasWindowTitled("Corvane"));
  EXPECT_FALSE(AttendWindow("Corvane"));
  EXPECT_FALSE(MinimizeWindow("Corvane"));

  // Near misses are not the program's window.
  Window help = c.make("Corvane Help", false, true);
  Window lower = c.make("corvane", true, true);
  EXPECT_FALSE(HasWindowTitled("Corvane"));
  EXPECT_FALSE(AttendWindow("Corvane"));

  // A hidden window with the exact title (legacy WM_NAME): found, shown and marked urgent.
  Window hidden = c.make("Corvane", false, false);
  EXPECT_TRUE(HasWindowTitled("Corvane"));
  EXPECT_TRUE(AttendWindow("Corvane"));
  EXPECT_TRUE(eventually([&] { return c.urgent(hidden); }));
  EXPECT_TRUE(c.viewable(hidden));
  EXPECT_FALSE(c.urgent(help));
  EXPECT_FALSE(c.urgent(lower));
  XDestroyWindow(c.dpy, hidden);

  // A hidden and a visible one (UTF-8 title): the visible one gets the attention.
  Window h2 = c.make("Corvane", true, false);
  Window v2 = c.make("Corvane", true, true);
  EXPECT_TRUE(AttendWindow("Corvane"));
  EXPECT_TRUE(eventually([&] { return c.urgent(v2); }));
  EXPECT_FALSE(c.urgent(h2));
  EXPECT_FALSE(c.viewable(h2));
}

TEST_F(WindowAttention, AWindowManagerActivatesTheWindow) {
  pid_t wm = ::fork();
  if (wm == 0) {
    ::setenv("DISPLAY", x_->Name().c_str(), 1);
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Client c(x_->Name());
  ASSERT_TRUE(c.dpy);
  // Openbox drops map requests made while it starts up; it is ready once it frames a new window.
  bool ready = eventually(
      [&] {
        Window probe = c.make("probe", false, true);
        bool framed = eventually(
            [&] {
              Window root = 0, parent = 0, *kids = nullptr;
              unsigned n = 0;
              if (!XQueryTree(c.dpy, probe, &root, &parent, &kids, &n)) return false;
              if (kids) XFree(kids);
              return parent != root;
            },
            300ms);
        XDestroyWindow(c.dpy, probe);
        XSync(c.dpy, False);
        return framed;
      },
      15000ms);
  if (!ready) {
    ::kill(wm, SIGTERM);
    ::waitpid(wm, nullptr, 0);
    GTEST_SKIP() << "openbox did not come up";
  }
  Window mine = c.make("Corvane", true, true);
  Window front = c.make("Editor", false, true);
  ASSERT_TRUE(eventually([&] { return c.active() == front; }));
  EXPECT_TRUE(AttendWindow("Corvane"));
  EXPECT_TRUE(eventually([&] { return c.active() == mine; })) << "active: " << c.active();

  // Started in the background the window is minimised; attention brings it back.
  EXPECT_TRUE(MinimizeWindow("Corvane"));
  EXPECT_TRUE(eventually([&] { return !c.viewable(mine); }));
  EXPECT_TRUE(c.viewable(front));
  EXPECT_TRUE(AttendWindow("Corvane"));
  EXPECT_TRUE(eventually([&] { return c.viewable(mine) && c.active() == mine; }));
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
}

}  // namespace
}  // namespace corvane
