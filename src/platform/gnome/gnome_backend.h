// The gnome backend's factories (GNOME on Wayland: the compositor's remote-desktop, screen-cast and
// display-configuration services on the session bus, pictures through PipeWire). The process-wide
// factories of the platform interfaces call these when the gnome backend serves the process.
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/input.h"

namespace corvane::gnome {

// Capture name "PipeWire": one screen-cast stream per monitor of the shared remote-desktop session.
std::unique_ptr<Capturer> NewGnomeCapturer();
// The monitors of org.gnome.Mutter.DisplayConfig; the single fallback display when it cannot be asked.
std::vector<Display> GnomeDisplays();
// Input through the shared remote-desktop session; fails with kUnavailable when it cannot start.
Result<std::unique_ptr<InputInjector>> NewGnomeInputInjector();

}  // namespace corvane::gnome
