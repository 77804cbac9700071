// Which desktop backend serves this process, chosen once at run time from the session it runs in.
//
// A Wayland session (XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set) whose session bus offers the
// compositor's remote-desktop service (org.gnome.Mutter.RemoteDesktop) uses `gnome`; any other
// session with an X display uses `x11`; anything else is `none`: the factories of the screen, input
// and clipboard then fail with kDesktopUnsupported. A graphical desktop of another kind (a Wayland
// compositor without that service) cannot be shared at all, so the host refuses its sessions; a host
// without any graphical session still serves what needs no screen (files, chat).
//
// A Windows build has one backend, `windows`, for the desktop of the process's window station.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

enum class DesktopBackend { kX11, kGnome, kWindows, kNone };

// "x11", "gnome", "windows", "none".
const char* DesktopBackendName(DesktopBackend b);

// What the choice looks at, as the process's environment tells it.
struct DesktopSessionEnv {
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string x11Display;      // DISPLAY
};

DesktopSessionEnv DesktopSessionEnvFromProcess();

// The choice itself. gnomeOffered is asked only for a Wayland session.
struct DesktopChoice {
  DesktopBackend backend = DesktopBackend::kNone;
  // For kNone: why, in one line for the log ("a Wayland session without ...").
  std::string reason;
  // A graphical desktop that cannot be shared: the home page says so and sessions are refused.
  bool refuseSessions = false;
};
DesktopChoice ChooseDesktopBackend(const DesktopSessionEnv& env, const std::function<bool()>& gnomeOffered);

// The backend for the process's environment as it is now (tests point DISPLAY at servers of their
// own). A Wayland session asks the session bus, briefly, until the answer is yes; that answer is kept
// for the bus. Logs the choice whenever it changes. Safe from any thread.
DesktopChoice CurrentDesktop();

// The error text of every factory when the desktop cannot be shared, and the catalogue key of the
// message the host's page and a refused viewer show.
inline constexpr const char kDesktopUnsupported[] = "this desktop cannot be shared";
inline constexpr const char kDesktopUnsupportedKey[] = "@host.desktopUnsupported";

}  // namespace corvane
