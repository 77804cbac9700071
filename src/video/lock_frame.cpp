#include "video/lock_frame.h"

#include <algorithm>

namespace corvane {
namespace {

// Paints columns [x0, x1) and rows [y0, y1), clipped to the picture.
void fill(Image& img, int x0, int x1, int y0, int y1, Rgb c) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width), y1 = std::min(y1, img.height);
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) img.Set(x, y, c);
}

}  // namespace

Image lockFrame(int w, int h) {
  Image img = Image::Filled(std::max(w, 0), std::max(h, 0), kLockBackground);
  const int s = std::max(8, h / 12);
  const int cx = w / 2, cy = h / 2;
  fill(img, cx - s, cx + s, cy, cy + 3 * s / 2, kLockPadlock);                      // body
  fill(img, cx - 3 * s / 4, cx - s / 2, cy - s, cy, kLockPadlock);                  // left shackle bar
  fill(img, cx + s / 2, cx + 3 * s / 4, cy - s, cy, kLockPadlock);                  // right shackle bar
  fill(img, cx - 3 * s / 4, cx + 3 * s / 4, cy - s - s / 4, cy - s, kLockPadlock);  // shackle top
  return img;
}

}  // namespace corvane
