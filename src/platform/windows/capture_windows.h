// The Windows capture backend, exposed for tests.
//
// Preferred path "DXGI": desktop duplication of the output whose desktop rectangle is the display's.
// Duplication delivers a frame only when something changed, with the changed parts (dirty rectangles
// and the destinations of moved rectangles), so a capture copies only those into the one picture it
// keeps, and reports nothing changed when no frame came within a short wait. When duplication cannot
// be had (no output matches, the system refuses it, the desktop switched) the capture falls back to
// GDI, BitBlt of the screen into a reused DIB section ("GDI"); duplication is tried again at once
// after the first two failures in a row, then at most every 30 seconds, and the third failure logs
// one line (RetryGate).
//
// The duplication is reached through the small interface below, which the system's objects and the
// tests' fake both implement.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/capture.h"
#include "platform/retry_gate.h"

namespace corvane::win {

// What one acquired duplication frame brings.
struct DupFrame {
  // False when only the pointer moved or changed shape: the picture is the previous one.
  bool pictureChanged = true;
};

// The desktop duplication of one output.
class Duplication {
 public:
  virtual ~Duplication() = default;
  // The output's rectangle on the virtual desktop.
  virtual PixelRect DesktopRect() const = 0;
  // Waits up to `wait` for the next frame and holds it until Release. kDeadlineExceeded when no frame
  // came within the wait; any other error means the duplication is lost and must be opened again.
  virtual Result<DupFrame> Acquire(std::chrono::milliseconds wait) = 0;
  // The held frame's changed rectangles in output coordinates (dirty rectangles and the destinations
  // of moves). An error when they cannot be told; the whole picture then counts as changed.
  virtual Status Changes(std::vector<PixelRect>* out) = 0;
  // Copies rectangles of the held frame (all of it when `rects` is empty) into dst, a picture of the
  // output's size with B, G, R, x bytes and a stride of 4 x width.
  virtual Status Copy(uint8_t* dst, std::span<const PixelRect> rects) = 0;
  // Gives the held frame back (nothing when none is held).
  virtual void Release() = 0;
};

// Opens duplications; owns the graphics device they come from.
class DuplicationSource {
 public:
  virtual ~DuplicationSource() = default;
  // The duplication of the output whose desktop rectangle equals r. Errors: the device cannot be
  // made, no output matches ("no DXGI output matches display"), duplication refused.
  virtual Result<std::unique_ptr<Duplication>> Open(const PixelRect& r) = 0;
  // Releases the device (the next Open makes a new one).
  virtual void Close() = 0;
};

// Desktop duplication through a Direct3D 11 device on the default adapter.
std::unique_ptr<DuplicationSource> NewDxgiSource();

struct WindowsCaptureOptions {
  // Null: NewDxgiSource(). Tests pass a fake.
  std::function<std::unique_ptr<DuplicationSource>()> newSource;
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  // The longest a capture waits for a new duplication frame.
  std::chrono::milliseconds frameWait{30};
};

class WindowsCapturer : public Capturer {
 public:
  // How many times a duplication was opened (successful or not) since construction.
  virtual int DuplicationAttempts() const = 0;
};

std::unique_ptr<WindowsCapturer> NewWindowsCapturer(WindowsCaptureOptions opt = {});

// The CSS cursor name of a system cursor handle (the shared IDC_* cursors), "default" for others.
std::string CursorShapeForHandle(HCURSOR h);

}  // namespace corvane::win
