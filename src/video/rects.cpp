/*
 * Finds where two pictures of four bytes per pixel differ by comparing tiles with memcmp, or cuts
 * a picture into strips without comparing. Both ways of diffing merge tiles alike: runStart holds
 * the left edge of the open run of changed tiles, or -1 when none is open. The damage-driven one
 * first marks touched tiles in a grid, then compares only those and updates prev. No state is kept
 * between calls, so the caller holds the previous picture.
 */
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
    // A run still open at the right edge ends at W, not at a tile multiple: with W = 150 and the
    // last two tiles changed, it starts at 64 and is 86 wide.
    if (runStart >= 0) out.push_back({runStart, y, W - runStart, th});
  }
}

std::vector<RectT> diffRects(std::span<const uint8_t> prev, const ImageView& img) {
  std::vector<RectT> out;
  diffRects(prev, img, out);
  return out;
}

void diffRectsAndTake(std::span<uint8_t> prev, const ImageView& img, std::span<const RectT> damage,
                      std::vector<RectT>& out) {
  out.clear();
  assert(prev.size() == img.size());
  const int W = img.width, H = img.height;
  // Must come before the grid is sized, because a negative count cast to size_t would become huge.
  if (W <= 0 || H <= 0) return;
  const int cols = (W + kTileSize - 1) / kTileSize, tileRows = (H + kTileSize - 1) / kTileSize;
  // Which tiles a damage rectangle touches; a few hundred bytes for a large screen.
  std::vector<uint8_t> touched(size_t(cols) * size_t(tileRows), 0);
  for (const RectT& d : damage) {
    const int x0 = std::max(d.x, 0), y0 = std::max(d.y, 0);
    // Adding in long long keeps x + w from overflowing int before the clip to the picture.
    const int x1 = std::min<long long>(W, (long long)d.x + d.w), y1 = std::min<long long>(H, (long long)d.y + d.h);
    if (x0 >= x1 || y0 >= y1) continue;
    // Far edges are exclusive, hence the - 1: columns 60 to 128 touch tiles 0 and 1, not 2.
    for (int ty = y0 / kTileSize; ty <= (y1 - 1) / kTileSize; ty++) {
      for (int tx = x0 / kTileSize; tx <= (x1 - 1) / kTileSize; tx++) touched[size_t(ty) * cols + tx] = 1;
    }
  }
  const size_t S = img.stride();
  uint8_t* a = prev.data();
  const uint8_t* b = img.pixels;
  for (int ty = 0; ty < tileRows; ty++) {
    const int y = ty * kTileSize, th = std::min(kTileSize, H - y);
    int runStart = -1;
    for (int tx = 0; tx < cols; tx++) {
      const int x = tx * kTileSize, tw = std::min(kTileSize, W - x);
      bool changed = false;
      if (touched[size_t(ty) * cols + tx]) {
        const size_t off = size_t(x) * 4, len = size_t(tw) * 4;
        // Rows above r already match, so copying from r on makes the whole tile equal.
        int r = y;
        while (r < y + th && std::memcmp(a + size_t(r) * S + off, b + size_t(r) * S + off, len) == 0) r++;
        changed = r < y + th;
        for (; r < y + th; r++) std::memcpy(a + size_t(r) * S + off, b + size_t(r) * S + off, len);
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

void stripRects(int w, int h, std::vector<RectT>& out) {
  out.clear();
  // A height of 600 gives strips of 256, 256 and 88 rows; zero gives none.
  for (int y = 0; y < h; y += kStripRows) out.push_back({0, y, w, std::min(kStripRows, h - y)});
}

}  // namespace corvane
