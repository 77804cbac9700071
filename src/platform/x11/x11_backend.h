// The x11 backend's display list, for the process-wide factory that picks the backend.
#pragma once

#include <vector>

#include "platform/displays.h"

namespace corvane::x11 {

// The XRandR monitors of the display named by $DISPLAY.
std::vector<Display> X11Displays();

}  // namespace corvane::x11
