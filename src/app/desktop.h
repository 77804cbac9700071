// Desktop integration: opening a URL in the default browser and showing a start-up failure.
#pragma once

#include <string>

#include "core/result.h"

namespace corvane {

// Starts the desktop's default browser on url without waiting for it (xdg-open; on Windows the shell's
// handler for web addresses, which takes http and https addresses only).
Status OpenBrowser(const std::string& url);

// Shows text in a desktop dialog: on POSIX by a dialog program when one and a display are available,
// without waiting; on Windows in a message box, waiting until it is closed.
void ShowErrorDialog(const std::string& text);

// Logs text, prints it on standard error, shows the dialog (unless quiet) and exits with status 1.
[[noreturn]] void Fatal(const std::string& text, bool dialog = true);

}  // namespace corvane
