// Helpers for the video tests: JPEG decoding and printing rectangles.
#pragma once

#include <turbojpeg.h>

#include <optional>
#include <span>

#include <algorithm>
#include <ostream>

#include "platform/capture.h"
#include "video/rects.h"

namespace corvane {
inline void PrintTo(const RectT& r, std::ostream* os) { *os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << ")"; }
}  // namespace corvane

namespace corvane::testing {

inline std::optional<Image> DecodeJPEG(std::span<const uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  std::optional<Image> out;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    Image img = Image::Filled(w, h, {0, 0, 0});
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), img.pixels.data(), w, w * 4, h, TJPF_RGBA, 0) == 0) {
      out = std::move(img);
    }
  }
  tjDestroy(tj);
  return out;
}

// Largest per-channel difference between a decoded tile and the rectangle (x, y) of the source.
inline int MaxDiff(const Image& tile, const ImageView& src, int x, int y) {
  int worst = 0;
  for (int ty = 0; ty < tile.height; ty++)
    for (int tx = 0; tx < tile.width; tx++) {
      Rgb a = tile.view().At(tx, ty), b = src.At(x + tx, y + ty);
      worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  return worst;
}

}  // namespace corvane::testing
