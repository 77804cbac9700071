// The gnome backend's factories (GNOME on Wayland: the compositor's remote-desktop, screen-cast and
// display-configuration services on the session bus, pictures through PipeWire). The process-wide
// factories of the platform interfaces call these when the gnome backend serves the process.
#pragma once

#include <chrono>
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
// Input through the remote-desktop session that a capturer of this process holds; every call fails
// with kUnavailable while there is none (the injector never starts a session, nor keeps one).
Result<std::unique_ptr<InputInjector>> NewGnomeInputInjector();

struct GnomeClipboardOptions {
  std::chrono::milliseconds stepTimeout{2000};  // the longest wait for any part of another program's text
  std::chrono::milliseconds readTimeout{10000};  // the longest a whole read may take
  size_t maxBytes = kClipboardTextLimit;
};
// Text through the selection calls of the session a capturer or an injector of this process holds;
// every call fails with kUnavailable while there is none (the clipboard never starts a session).
Result<std::unique_ptr<Clipboard>> NewGnomeClipboard(const GnomeClipboardOptions& opts = {});

}  // namespace corvane::gnome
