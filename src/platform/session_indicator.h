// The host's session indicator: a small window that stays above every other window on the host's
// display while sessions run, one row per session with the viewer's address and a Disconnect button.
// And the desktop notification shown when a session starts.
//
// Threading: a SessionIndicator owns a thread of its own (with its own display connection); Show returns
// at once from any thread. onDisconnect runs on the indicator's thread and must not block for long.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane {

struct IndicatorRow {
  std::string id;     // handed to onDisconnect (the session id)
  std::string label;  // shown text, e.g. "Remote session: 203.0.113.9"
  bool operator==(const IndicatorRow&) const = default;
};

struct IndicatorView {
  std::vector<IndicatorRow> rows;  // empty: no window
  std::string disconnect;          // the button's text
  bool operator==(const IndicatorView&) const = default;
};

class SessionIndicator {
 public:
  virtual ~SessionIndicator() = default;
  // Shows view (replacing what was shown), or takes the window away when it has no rows.
  virtual void Show(IndicatorView view) = 0;
};

using IndicatorDisconnect = std::function<void(const std::string& id)>;

// The window's title (WM_NAME and _NET_WM_NAME) and class, for finding it.
inline constexpr const char* kIndicatorTitle = "Corvane session";
inline constexpr const char* kIndicatorClass = "corvane-indicator";

// The indicator of the desktop on display (empty: $DISPLAY). X11: an override-redirect window at the
// top centre of the screen, raised again whenever another window covers any of it; each row ends with
// its button. When the display cannot be opened the indicator shows nothing (and says so in the log).
std::unique_ptr<SessionIndicator> NewSessionIndicator(const std::string& display, IndicatorDisconnect onDisconnect);

// Shows a desktop notification through the session bus's notification service
// (org.freedesktop.Notifications). Blocks for at most about 2 s; an error when there is no bus or no
// service (callers ignore it: a notification is a courtesy).
Status ShowDesktopNotification(const std::string& summary, const std::string& body);

}  // namespace corvane
