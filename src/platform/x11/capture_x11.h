// The x11 capture backend, exposed for tests and for callers that need to name the X display.
//
// Fast path "XShm": the display's rectangle of the root window is read into one shared-memory image
// that is reused while the rectangle stays the same. XDamage on the root window tells when nothing
// inside the rectangle changed; the capture then reports `unchanged` with the previous picture and
// reads nothing. When the fast path fails (no MIT-SHM, attach refused, read failed) the capture falls
// back to XGetImage into a reused image ("X11"); the fast path is retried at once after the first two
// failures in a row, then at most every 30 seconds, and the third failure logs one line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/capture.h"
#include "platform/retry_gate.h"

namespace corvane::x11 {

using corvane::RetryGate;
using corvane::SteadyTime;

struct X11CaptureOptions {
  std::string displayName;  // empty: $DISPLAY
  // WaitForChange reports a change this long after the damage that announced it: a client that draws
  // one picture in several requests (or one large request the server reads in pieces) has it whole
  // on the screen by then, so that the capture takes the picture, not its first part.
  std::chrono::microseconds settle{1000};
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

class X11Capturer : public Capturer {
 public:
  // How many times the XShm path was set up (successful or not) since construction.
  virtual int ShmAttempts() const = 0;
};

std::unique_ptr<X11Capturer> NewX11Capturer(X11CaptureOptions opt = {});

// The CSS cursor name for an X cursor name (Xcursor theme names and CSS names), "default" otherwise.
const char* CursorShapeForName(std::string_view xName);

}  // namespace corvane::x11
