// A picture of this computer's screen for the AI troubleshooter: the first listed display, captured by
// a capturer made for the purpose, scaled down so that neither side exceeds a limit, as baseline JPEG
// (quality 70) in standard base64 with padding and without a data-URL prefix.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/result.h"
#include "platform/capture.h"
#include "platform/displays.h"

namespace corvane {

inline constexpr int kScreenshotMaxSide = 1366;
inline constexpr int kScreenshotQuality = 70;

struct PictureSize {
  int w = 0, h = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size a w x h picture is scaled to: unchanged when neither side exceeds maxSide; otherwise the
// longer side becomes maxSide and the other side shrinks in proportion, rounded down (never below 1).
PictureSize ScreenshotSize(int w, int h, int maxSide);

// A copy of src at w x h through an approximate bilinear filter; the pixel format is kept.
Image ScaleBilinear(const ImageView& src, int w, int h);

// Where the picture comes from: the display list (primary first) and a maker of capturers.
struct ScreenshotSource {
  std::function<std::vector<Display>()> displays;
  std::function<std::unique_ptr<Capturer>()> newCapturer;
};

// Lists, captures, scales and encodes on the calling thread (blocks). Errors: "no display", the
// capturer's error, the encoder's error.
Result<std::string> CaptureScreenshot(const ScreenshotSource& src, int maxSide);

// CaptureScreenshot on a thread of its own (a capturer belongs to the thread that uses it); the
// awaiting coroutine resumes on its executor with the result.
Task<Result<std::string>> screenshotJPEG(ScreenshotSource src, int maxSide);

}  // namespace corvane
