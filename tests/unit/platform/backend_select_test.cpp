// The run-time choice of the desktop backend from the session's environment and the session bus.
#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/guard_platform.h"
#include "platform/input.h"

namespace corvane {
namespace {

struct Case {
  const char* name;
  DesktopSessionEnv env;
  bool gnomeOffered;
  DesktopBackend want;
  bool busAsked;
  bool refused = false;
};

TEST(DesktopBackendChoice, FollowsTheSessionTypeAndTheBus) {
  const Case cases[] = {
      {"x11 session", {"x11", "", ":0"}, false, DesktopBackend::kX11, false},
      {"display without a session type (ssh, Xvfb)", {"", "", ":5"}, true, DesktopBackend::kX11, false},
      {"tty session with a display", {"tty", "", ":7"}, false, DesktopBackend::kX11, false},
      {"gnome wayland session", {"wayland", "wayland-0", ""}, true, DesktopBackend::kGnome, true},
      {"wayland display without a session type", {"", "wayland-1", ""}, true, DesktopBackend::kGnome, true},
      {"wayland session type without a display", {"wayland", "", ""}, true, DesktopBackend::kGnome, true},
      {"wayland with xwayland, gnome", {"wayland", "wayland-0", ":0"}, true, DesktopBackend::kGnome, true},
      {"other wayland compositor", {"wayland", "wayland-0", ""}, false, DesktopBackend::kNone, true, true},
      {"other compositor with xwayland is not x11", {"wayland", "wayland-0", ":1"}, false, DesktopBackend::kNone, true,
       true},
      {"no graphical session", {"", "", ""}, true, DesktopBackend::kNone, false},
      {"tty session", {"tty", "", ""}, true, DesktopBackend::kNone, false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    DesktopChoice got = ChooseDesktopBackend(c.env, [&] {
      asked = true;
      return c.gnomeOffered;
    });
    EXPECT_EQ(got.backend, c.want) << c.name << ": got " << DesktopBackendName(got.backend);
    EXPECT_EQ(asked, c.busAsked) << c.name;
    EXPECT_EQ(got.reason.empty(), c.want != DesktopBackend::kNone) << c.name << ": " << got.reason;
    EXPECT_EQ(got.refuseSessions, c.refused) << c.name;
  }
}

TEST(DesktopBackendChoice, RefusedDesktopFailsEveryFactoryHonestly) {
  // A Wayland session whose bus cannot be reached offers no remote-desktop service.
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("WAYLAND_DISPLAY", "wayland-none", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wayland-test-bus", 1);
  unsetenv("DISPLAY");
  EXPECT_EQ(CurrentDesktop().backend, DesktopBackend::kNone);
  auto input = NewInputInjector();
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().text(), kDesktopUnsupported);
  auto clip = NewClipboard();
  ASSERT_FALSE(clip.has_value());
  EXPECT_EQ(clip.error().text(), kDesktopUnsupported);
  auto cap = NewCapturer();
  auto ds = Displays();
  ASSERT_EQ(ds.size(), 1u);
  auto shot = cap->Capture(ds[0]);
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().text(), kDesktopUnsupported);
  EXPECT_TRUE(NewGuardPlatform()->ForegroundWindow().title.empty());
  // Back in an X session the same process picks x11 again.
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":65001", 1);
  EXPECT_EQ(CurrentDesktop().backend, DesktopBackend::kX11);
}

}  // namespace
}  // namespace corvane
