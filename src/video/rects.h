// Which parts of a picture to send: changed 64 x 64 tiles merged into row runs, or the whole picture
// as 256-row strips.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/capture.h"

namespace corvane {

// A rectangle of a picture in pixels from its top-left corner (the capturer's damage rectangles are
// the same type).
using RectT = PixelRect;

inline constexpr int kTileSize = 64;
inline constexpr int kStripRows = 256;

// The changed areas of img against prev (the previous picture's bytes: same size and stride as img).
// Per row of 64-pixel-high tiles, left to right, neighbouring changed tiles merge into one rectangle;
// rectangles of different tile rows never merge. A tile's rows are compared top to bottom and the
// comparison stops at the first differing row. `out` is cleared and filled (its capacity is reused).
void diffRects(std::span<const uint8_t> prev, const ImageView& img, std::vector<RectT>& out);
std::vector<RectT> diffRects(std::span<const uint8_t> prev, const ImageView& img);

// The same rectangles as diffRects(prev, img) in one pass that reads only the tiles a damage
// rectangle touches, and that brings prev up to date on the way: a tile's rows are compared top to
// bottom and, from its first differing row on, copied into prev. Tiles no damage rectangle touches are
// taken as unchanged and not read, so the result equals diffRects only when img differs from prev
// nowhere outside `damage`; a caller that cannot vouch for that passes the whole picture as damage.
// Afterwards prev equals img in every tile that was read. Damage rectangles are clipped to the picture.
void diffRectsAndTake(std::span<uint8_t> prev, const ImageView& img, std::span<const RectT> damage,
                      std::vector<RectT>& out);

// The whole w x h picture as horizontal strips of 256 rows (the last one shorter), top to bottom.
void stripRects(int w, int h, std::vector<RectT>& out);

}  // namespace corvane
