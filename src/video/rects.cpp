#include "video/rects.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace corvane {

void diffRects(std::span<const uint8_t> prev, const ImageView& img, std::vector<RectT>& out) {
  out.clear();
  assert(prev.size() == img.size());
  const int W = img.width, H = img.height;
  const size_t S = img.stride();
  const uint8_t* a = prev.data();
  const uint8_t* b = img.pixels;
  for (int y = 0; y < H; y += kTileSize) {
    const int th = std::min(kTileSize, H - y);
    int runStart = -1;
    for (int x = 0; x < W; x += kTileSize) {
      const int tw = std::min(kTileSize, W - x);
      const size_t off = size_t(x) * 4, len = size_t(tw) * 4;
      bool changed = false;
      for (int r = y; r < y + th; r++) {
        if (std::memcmp(a + size_t(r) * S + off, b + size_t(r) * S + off, len) != 0) {
          changed = true;
          break;
        }
      }
      if (changed) {
        if (runStart < 0) runStart = x;
      } else if (runStart >= 0) {
        out.push_back({runStart, y, x - runStart, th});
        runStart = -1;
      }
    }
    if (runStart >= 0) out.push_back({runStart, y, W - runStart, th});
  }
}

std::vector<RectT> diffRects(std::span<const uint8_t> prev, const ImageView& img) {
  std::vector<RectT> out;
  diffRects(prev, img, out);
  return out;
}

void stripRects(int w, int h, std::vector<RectT>& out) {
  out.clear();
  for (int y = 0; y < h; y += kStripRows) out.push_back({0, y, w, std::min(kStripRows, h - y)});
}

}  // namespace corvane
