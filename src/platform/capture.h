// Screen capture: pictures of one display at a time, and the pointer's position and shape.
//
// Picture contract: rows top to bottom, 4 bytes per pixel, row stride exactly 4 x width, bounds from
// (0, 0). `format` tells the byte order of a pixel: kRGBA (R, G, B, 255) or kBGRX (B, G, R, x), where
// x is a byte of no meaning that stays the same for an unchanged pixel. The X11 backend hands out its
// captured BGRX memory as it is so that a frame costs no conversion; consumers that need RGBA bytes
// call ToRGBA. The pointer is never drawn into the picture; it travels as a Cursor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/displays.h"

namespace corvane {

enum class PixelFormat : uint8_t { kRGBA, kBGRX };

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A borrowed picture; the owner says how long the pixels stay valid.
struct ImageView {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::kRGBA;
  const uint8_t* pixels = nullptr;

  size_t stride() const { return size_t(width) * 4; }
  size_t size() const { return stride() * size_t(height); }
  std::span<const uint8_t> bytes() const { return {pixels, size()}; }
  const uint8_t* row(int y) const { return pixels + size_t(y) * stride(); }
  // The colour of pixel (x, y), whatever the byte order.
  Rgb At(int x, int y) const;
};

// An owned picture.
struct Image {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::kRGBA;
  std::vector<uint8_t> pixels;  // 4 x width x height bytes

  static Image Filled(int w, int h, Rgb c, PixelFormat f = PixelFormat::kRGBA);
  ImageView view() const { return {width, height, format, pixels.data()}; }
  void Set(int x, int y, Rgb c);
};

// A copy of the picture with R, G, B, 255 bytes.
Image ToRGBA(const ImageView& v);

// The pointer relative to a display: x, y are the pointer position minus the display's x, y (so they
// may lie outside it), shape is a CSS cursor name ("default" when the system's shape is unknown).
struct Cursor {
  int x = 0, y = 0;
  std::string shape;
  bool visible = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The text of the "nothing changed" result, for logs and for callers that need it as an Error.
inline constexpr const char kScreenUnchanged[] = "screen unchanged";
inline Error ErrScreenUnchanged() { return Error(ErrCode::kUnavailable, kScreenUnchanged); }

// A rectangle of a picture in pixels from its top-left corner.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// One capture. When `unchanged` is set the capturer knows that nothing on the display changed since
// its previous capture, and `image` is that previous picture again.
//
// Damage: when `damageKnown` is set, `image` has the size of the previous picture this capturer
// returned, and every pixel outside the `damage` rectangles (picture coordinates, possibly
// overlapping, possibly reaching past the picture's edges) is the same as in that previous picture.
// A backend sets it only when it knows this for certain; when it cannot tell (first capture, another
// display, a new size, a failed or fallback read) it leaves it unset and the whole picture counts as
// damaged. The rectangles stay valid as long as `image`.
struct Captured {
  ImageView image;
  bool unchanged = false;
  bool damageKnown = false;
  std::span<const PixelRect> damage;
};

// A screen capturer. Not safe for concurrent use: its owner creates, uses, closes and destroys it on
// one dedicated thread (window-system connections are per thread). Calls block, at most briefly.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Captures display d. The picture stays valid until the next Capture, Close or destruction; callers
  // copy what they keep. Errors: "invalid display" for an empty rectangle, backend errors otherwise.
  virtual Result<Captured> Capture(const Display& d) = 0;
  // The capture method used by the last capture ("XShm" or "X11" for the x11 backend).
  virtual std::string Name() const = 0;
  // The pointer relative to d. When the system cannot tell, the pointer is hidden at (0, 0), "default".
  virtual Cursor CursorState(const Display& d) = 0;
  // Releases every system resource. The capturer may be used again and then acquires them anew.
  virtual void Close() = 0;
  // Blocks until the screen may have changed since the previous capture, or until `until`; returns
  // whether it may have (true also when there was no previous capture). A capturer that cannot tell
  // waits until `until` and returns false, so that its owner captures on a schedule of its own.
  virtual bool WaitForChange(std::chrono::steady_clock::time_point until) {
    std::this_thread::sleep_until(until);
    return false;
  }
  // Whether WaitForChange tells changes (returns as soon as the screen may have changed) rather than
  // only waiting out the time; known after the first capture.
  virtual bool TellsChanges() const { return false; }
};

// The capturer of this build's backend (x11: the display named by $DISPLAY).
std::unique_ptr<Capturer> NewCapturer();

}  // namespace corvane
