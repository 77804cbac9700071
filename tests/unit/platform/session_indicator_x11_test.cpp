// The X11 session indicator against a private Xvfb server: its window appears with the first row and
// goes with the last, stays above a window mapped over it, and a click on a row's Disconnect button
// (xdotool, a real pointer click) names that row's session.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/session_indicator.h"
#include "xvfb_server.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::RunWithDisplay;
using testing::XvfbServer;
using testing::eventually;

int ignoreErrors(::Display*, XErrorEvent*) {
  return 0;
}

// The test's own view of the display. Windows may go between listing and asking: errors are ignored.
struct Client {
  explicit Client(const std::string& name) : dpy(XOpenDisplay(name.c_str())) { XSetErrorHandler(ignoreErrors); }
  ~Client() {
    if (dpy) XCloseDisplay(dpy);
  }
  // The root's children from bottom to top.
  std::vector<Window> stack() {
    std::vector<Window> out;
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &r, &p, &kids, &n)) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  }
  // The mapped top-level window titled kIndicatorTitle, or 0.
  Window indicator() {
    for (Window w : stack()) {
      char* name = nullptr;
      bool match = XFetchName(dpy, w, &name) && name && std::string(name) == kIndicatorTitle;
      if (name) XFree(name);
      XWindowAttributes a;
      if (match && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return w;
    }
    return 0;
  }
  XWindowAttributes attrs(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    return a;
  }
  bool onTop(Window w) {
    auto s = stack();
    return !s.empty() && s.back() == w;
  }
  ::Display* dpy;
};

class Indicator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    x_ = XvfbServer::Start(1024, 768, 24, {}, &err);
    ASSERT_TRUE(x_) << err;
  }
  std::vector<std::string> pressed() {
    std::lock_guard<std::mutex> lock(mu_);
    return pressed_;
  }
  std::unique_ptr<SessionIndicator> make() {
    return NewSessionIndicator(x_->Name(), [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu_);
      pressed_.push_back(id);
    });
  }
  std::unique_ptr<XvfbServer> x_;
  std::mutex mu_;
  std::vector<std::string> pressed_;
};

IndicatorView view(std::vector<std::string> ids) {
  IndicatorView v;
  v.disconnect = "Disconnect";
  for (auto& id : ids) v.rows.push_back({id, "Remote session: 203.0.113." + id});
  return v;
}

TEST_F(Indicator, ShownWhileRowsExistAndOverrideRedirectAtTheTop) {
  Client c(x_->Name());
  ASSERT_TRUE(c.dpy);
  auto ind = make();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.indicator(), 0u) << "no window before any row";

  ind->Show(view({"1"}));
  ASSERT_TRUE(eventually([&] { return c.indicator() != 0; }));
  Window w = c.indicator();
  auto a = c.attrs(w);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.y, 0);
  EXPECT_NEAR(a.x + a.width / 2, 512, 2) << "centred at the top";
  const int oneRow = a.height;
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(c.dpy, w, &hint));
  EXPECT_STREQ(hint.res_class, kIndicatorClass);
  XFree(hint.res_name);
  XFree(hint.res_class);

  // A second session: one window, taller.
  ind->Show(view({"1", "2"}));
  EXPECT_TRUE(eventually([&] { return c.indicator() == w && c.attrs(w).height > oneRow; }));

  ind->Show(view({}));
  EXPECT_TRUE(eventually([&] { return c.indicator() == 0; })) << "gone with the last row";
  ind->Show(view({"3"}));
  EXPECT_TRUE(eventually([&] { return c.indicator() != 0; })) << "back with a new session";
  ind.reset();
  EXPECT_TRUE(eventually([&] { return c.indicator() == 0; })) << "gone with the indicator";
}

TEST_F(Indicator, RaisedAgainWhenAWindowCoversIt) {
  Client c(x_->Name());
  ASSERT_TRUE(c.dpy);
  auto ind = make();
  ind->Show(view({"1"}));
  ASSERT_TRUE(eventually([&] { return c.indicator() != 0; }));
  Window w = c.indicator();
  ASSERT_TRUE(eventually([&] { return c.onTop(w); }));
  for (int i = 0; i < 3; ++i) {
    // An ordinary window over the whole screen, as a program going full screen would map.
    Window cover = XCreateSimpleWindow(c.dpy, DefaultRootWindow(c.dpy), 0, 0, 1024, 768, 0, 0, 0x202020);
    XMapRaised(c.dpy, cover);
    XSync(c.dpy, False);
    EXPECT_TRUE(eventually([&] { return c.onTop(w); })) << "round " << i;
  }
}

TEST_F(Indicator, DisconnectClickNamesItsRow) {
  Client c(x_->Name());
  ASSERT_TRUE(c.dpy);
  auto ind = make();
  ind->Show(view({"aa", "bb"}));
  ASSERT_TRUE(eventually([&] { return c.indicator() != 0; }));
  Window w = c.indicator();
  auto a = c.attrs(w);
  // Each row ends with its button; the rows are equally tall.
  const int rowH = (a.height - 8) / 2;
  auto click = [&](int x, int y) {
    return RunWithDisplay(x_->Name(), {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  };
  // On the label: nothing.
  ASSERT_EQ(click(a.x + 20, a.y + 8 + rowH / 2), 0);
  // The second row's button, then the first's.
  ASSERT_EQ(click(a.x + a.width - 40, a.y + 8 + rowH + rowH / 2), 0);
  ASSERT_EQ(click(a.x + a.width - 40, a.y + 8 + rowH / 2), 0);
  EXPECT_TRUE(eventually([&] { return pressed().size() == 2; }));
  EXPECT_EQ(pressed(), (std::vector<std::string>{"bb", "aa"}));
}

}  // namespace
}  // namespace corvane
