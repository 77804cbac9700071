// Finding the program's own top-level window by its exact title and drawing the user's attention to it.
//
// Blocking (talks to the X server); call from a thread that may block, never the I/O thread.
#pragma once

#include <string>

namespace corvane {

// Looks for top-level windows titled exactly title on the display of $DISPLAY: the last visible one,
// else the first one found. When there is one, asks the window manager to activate it (raising and
// restoring it), marks it urgent (the urgency hint, which panels show by flashing) and returns true.
bool AttendWindow(const std::string& title);

// Minimises (iconifies) the window AttendWindow would pick; false when there is none.
bool MinimizeWindow(const std::string& title);

// Whether a top-level window titled exactly title exists.
bool HasWindowTitled(const std::string& title);

}  // namespace corvane
