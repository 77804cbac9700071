// The Windows build's one desktop backend and the process-wide factories.
#include "core/log.h"
#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/guard_platform.h"
#include "platform/input.h"
#include "platform/windows/capture_windows.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_backend.h"

namespace corvane {

const char* DesktopBackendName(DesktopBackend b) {
  switch (b) {
    case DesktopBackend::kX11: return "x11";
    case DesktopBackend::kGnome: return "gnome";
    case DesktopBackend::kWindows: return "windows";
    case DesktopBackend::kNone: return "none";
  }
  return "none";
}

DesktopChoice CurrentDesktop() {
  // Every Windows process runs on a desktop of its window station; where that one cannot be read
  // (a service's session without a desktop) the factories' own errors tell.
  static const bool logged = [] {
    Logf("desktop backend: windows");
    return true;
  }();
  (void)logged;
  return {DesktopBackend::kWindows, ""};
}

std::unique_ptr<Capturer> NewCapturer() { return win::NewWindowsCapturer(); }

std::vector<Display> Displays() { return win::WindowsDisplays(); }

std::unique_ptr<DisplayWatch> WatchDisplays(std::function<void()> changed) {
  return win::NewWindowsDisplayWatch(std::move(changed));
}

Result<std::unique_ptr<InputInjector>> NewInputInjector() { return NewWindowsInputInjector(); }

Result<std::unique_ptr<Clipboard>> NewClipboard() { return NewWindowsClipboard(); }

std::unique_ptr<GuardPlatform> NewGuardPlatform() { return NewWindowsGuardPlatform(); }

}  // namespace corvane
