// The Windows backend's parts, for the process-wide factories (internal to the platform layer).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/displays.h"

namespace corvane::win {

// The monitors from EnumDisplayMonitors, primary first.
std::vector<Display> WindowsDisplays();
// A watch of the monitor layout on a thread of its own.
std::unique_ptr<DisplayWatch> NewWindowsDisplayWatch(std::function<void()> changed);

}  // namespace corvane::win
