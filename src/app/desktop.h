// Desktop integration: opening a URL in the default browser and showing a start-up failure.
#pragma once

#include <string>

#include "core/result.h"

namespace corvane {

// Starts the desktop's default browser on url without waiting for it (xdg-open).
Status OpenBrowser(const std::string& url);

// Shows text in a desktop dialog when a dialog program and a display are available; does not wait.
void ShowErrorDialog(const std::string& text);

// Logs text, prints it on standard error, shows the dialog (unless quiet) and exits with status 1.
[[noreturn]] void Fatal(const std::string& text, bool dialog = true);

}  // namespace corvane
