// Which parts of a picture to send: changed 64 x 64 tiles merged into row runs, or the whole picture
// as 256-row strips.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/capture.h"

namespace corvane {

// A rectangle of a picture in pixels from its top-left corner.
struct RectT {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const RectT&, const RectT&) = default;
};

inline constexpr int kTileSize = 64;
inline constexpr int kStripRows = 256;

// The changed areas of img against prev (the previous picture's bytes: same size and stride as img).
// Per row of 64-pixel-high tiles, left to right, neighbouring changed tiles merge into one rectangle;
// rectangles of different tile rows never merge. A tile's rows are compared top to bottom and the
// comparison stops at the first differing row. `out` is cleared and filled (its capacity is reused).
void diffRects(std::span<const uint8_t> prev, const ImageView& img, std::vector<RectT>& out);
std::vector<RectT> diffRects(std::span<const uint8_t> prev, const ImageView& img);

// The whole w x h picture as horizontal strips of 256 rows (the last one shorter), top to bottom.
void stripRects(int w, int h, std::vector<RectT>& out);

}  // namespace corvane
