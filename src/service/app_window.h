// The application window of the user roles on Linux: Chromium (or Chrome) in app mode with a profile
// of its own in the data directory, else the default browser (xdg-open).
//
// The address given here must be a single-use launch address: a browser's command line is readable
// by every local user, so the interface token never goes there.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"
#include "service/agent_link.h"

namespace corvane {

// Title of the program's window (the pages' own title) and the window's initial size.
inline constexpr const char* kWindowTitle = "Corvane";
inline constexpr int kWindowWidth = 980;
inline constexpr int kWindowHeight = 680;

// The first of chromium, chromium-browser, google-chrome, google-chrome-stable on PATH; "" for none.
std::string FindAppBrowser();

// The browser's command line for an app window on url with its profile in dataDir/webview.
std::vector<std::string> AppWindowArgs(const std::string& browser, const std::string& url, const std::string& dataDir);

// Opens url in an app window. Returns the browser's pid (a child of this process that lives as long as
// the window, unless a browser already running on the same profile took the window over and the child
// ended at once), or 0 when no app browser is installed and the default browser was asked instead.
Result<pid_t> OpenAppWindow(const std::string& url, const std::string& dataDir);

}  // namespace corvane
