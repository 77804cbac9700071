// The Linux desktop backends, picked at run time, and the process-wide factories that dispatch to them.
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/gnome/gnome_backend.h"
#include "platform/gnome/mutter_session.h"
#include "platform/guard_platform.h"
#include "platform/input.h"
#include "platform/x11/capture_x11.h"
#include "platform/x11/x11_backend.h"

namespace corvane {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Every capture of a desktop that cannot be shared fails with the same honest error.
class RefusingCapturer : public Capturer {
 public:
  Result<Captured> Capture(const Display&) override { return Unavailable(kDesktopUnsupported); }
  std::string Name() const override { return "none"; }
  Cursor CursorState(const Display&) override { return Cursor{0, 0, "default", false}; }
  void Close() override {}
};

// The screen guard where the desktop tells no client which window is in front (GNOME on Wayland, or no
// desktop at all): the foreground window stays unknown (empty); processes still come from /proc.
class ProcessOnlyGuard : public GuardPlatform {
 public:
  ForegroundInfo ForegroundWindow() override { return {}; }
  bool ForegroundKnown() const override { return false; }
  std::vector<std::string> ProcessNames() override { return ProcessNamesIn("/proc"); }
};

}  // namespace

const char* DesktopBackendName(DesktopBackend b) {
  switch (b) {
    case DesktopBackend::kX11: return "x11";
    case DesktopBackend::kGnome: return "gnome";
    case DesktopBackend::kWindows: return "windows";
    case DesktopBackend::kNone: return "none";
  }
  return "none";
}

DesktopSessionEnv DesktopSessionEnvFromProcess() {
  return DesktopSessionEnv{envOr("XDG_SESSION_TYPE"), envOr("WAYLAND_DISPLAY"), envOr("DISPLAY")};
}

DesktopChoice ChooseDesktopBackend(const DesktopSessionEnv& env, const std::function<bool()>& gnomeOffered) {
  const bool wayland = env.sessionType == "wayland" || !env.waylandDisplay.empty();
  if (wayland) {
    if (gnomeOffered && gnomeOffered()) return {DesktopBackend::kGnome, ""};
    // An X display inside a Wayland session (Xwayland) shows only its own X clients: sharing it would
    // show a black or partial screen, so it is refused as well.
    return {DesktopBackend::kNone,
            "a Wayland session whose compositor offers no remote-desktop service (org.gnome.Mutter.RemoteDesktop)",
            true};
  }
  if (!env.x11Display.empty()) return {DesktopBackend::kX11, ""};
  return {DesktopBackend::kNone, "no graphical session (neither WAYLAND_DISPLAY nor DISPLAY is set)"};
}

DesktopChoice CurrentDesktop() {
  // The choice follows the environment (tests point DISPLAY at servers of their own); only the bus
  // question is remembered once it was answered yes for a session bus, since that costs a round trip.
  static std::mutex mu;
  static std::string offeredOnBus;
  static std::string lastLogged;
  std::lock_guard<std::mutex> lk(mu);
  const std::string bus = envOr("DBUS_SESSION_BUS_ADDRESS") + "|" + envOr("XDG_RUNTIME_DIR");
  DesktopChoice c = ChooseDesktopBackend(DesktopSessionEnvFromProcess(), [&] {
    if (!offeredOnBus.empty() && offeredOnBus == bus) return true;
    if (!gnome::RemoteDesktopOffered()) return false;
    offeredOnBus = bus;
    return true;
  });
  const std::string key = std::string(DesktopBackendName(c.backend)) + c.reason;
  if (key != lastLogged) {
    if (c.backend == DesktopBackend::kNone) Logf("%s: %s", kDesktopUnsupported, c.reason.c_str());
    else Logf("desktop backend: %s", DesktopBackendName(c.backend));
    lastLogged = key;
  }
  return c;
}

std::unique_ptr<Capturer> NewCapturer() {
  switch (CurrentDesktop().backend) {
    case DesktopBackend::kX11: return x11::NewX11Capturer();
    case DesktopBackend::kGnome: return gnome::NewGnomeCapturer();
    case DesktopBackend::kWindows:  // never chosen on Linux
    case DesktopBackend::kNone: break;
  }
  return std::make_unique<RefusingCapturer>();
}

std::vector<Display> Displays() {
  switch (CurrentDesktop().backend) {
    case DesktopBackend::kX11: return x11::X11Displays();
    case DesktopBackend::kGnome: return gnome::GnomeDisplays();
    case DesktopBackend::kWindows:  // never chosen on Linux
    case DesktopBackend::kNone: break;
  }
  return OrderDisplays({}, 0, 0);
}

Result<std::unique_ptr<InputInjector>> NewInputInjector() {
  switch (CurrentDesktop().backend) {
    case DesktopBackend::kX11: return NewX11InputInjector();
    case DesktopBackend::kGnome: return gnome::NewGnomeInputInjector();
    case DesktopBackend::kWindows:  // never chosen on Linux
    case DesktopBackend::kNone: break;
  }
  return Unavailable(kDesktopUnsupported);
}

Result<std::unique_ptr<Clipboard>> NewClipboard() {
  switch (CurrentDesktop().backend) {
    case DesktopBackend::kX11: return NewX11Clipboard();
    case DesktopBackend::kGnome: return gnome::NewGnomeClipboard();
    case DesktopBackend::kWindows:  // never chosen on Linux
    case DesktopBackend::kNone: break;
  }
  return Unavailable(kDesktopUnsupported);
}

std::unique_ptr<GuardPlatform> NewGuardPlatform() {
  if (CurrentDesktop().backend == DesktopBackend::kX11) return NewX11GuardPlatform();
  return std::make_unique<ProcessOnlyGuard>();
}

}  // namespace corvane
