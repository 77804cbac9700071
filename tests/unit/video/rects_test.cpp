#include "video/rects.h"

#include <gtest/gtest.h>

#include <random>

#include "video_test_util.h"

namespace corvane {
namespace {

struct DiffCase {
  const char* name;
  int w, h;
  std::vector<std::pair<int, int>> changed;  // pixels whose colour changes
  std::vector<RectT> want;
};

TEST(DiffRects, ChangedTilesMergeIntoRowRuns) {
  const std::vector<DiffCase> cases = {
      {"identical pictures", 1920, 1080, {}, {}},
      {"one pixel inside a tile", 1920, 1080, {{100, 100}}, {{64, 64, 64, 64}}},
      {"last pixel, short last tile row", 1920, 1080, {{1919, 1079}}, {{1856, 1024, 64, 56}}},
      {"narrow last column", 1366, 768, {{1350, 0}, {1365, 63}}, {{1344, 0, 22, 64}}},
      {"whole tile row", 1366, 768, [] {
         std::vector<std::pair<int, int>> v;
         for (int x = 0; x < 1366; x += 64) v.push_back({x, 10});
         return v;
       }(), {{0, 0, 1366, 64}}},
      {"tiles 0 and 2 of a row", 640, 128, {{0, 0}, {130, 5}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"tiles 0 and 1 of a row", 640, 128, {{10, 10}, {70, 20}}, {{0, 0, 128, 64}}},
      {"rows never merge", 640, 128, {{10, 10}, {10, 70}}, {{0, 0, 64, 64}, {0, 64, 64, 64}}},
      {"change on a tile's last row only", 640, 128, {{5, 63}}, {{0, 0, 64, 64}}},
      {"picture smaller than a tile", 10, 7, {{9, 6}}, {{0, 0, 10, 7}}},
  };
  for (const auto& c : cases) {
    Image prev = Image::Filled(c.w, c.h, {10, 20, 30});
    Image cur = prev;
    for (auto [x, y] : c.changed) cur.Set(x, y, {11, 20, 30});
    EXPECT_EQ(diffRects(prev.pixels, cur.view()), c.want) << c.name;
  }
}

TEST(DiffRects, EveryByteCounts) {
  // The fourth byte of a pixel has no colour meaning, but a difference there is still a difference:
  // change detection works on raw bytes, the same way for every pixel format.
  Image prev = Image::Filled(128, 64, {1, 2, 3}, PixelFormat::kBGRX);
  Image cur = prev;
  cur.pixels[(5 * 128 + 70) * 4 + 3] = 0;
  EXPECT_EQ(diffRects(prev.pixels, cur.view()), (std::vector<RectT>{{64, 0, 64, 64}}));
}

TEST(DiffRects, RandomChangesAreCoveredByChangedTilesOnly) {
  std::mt19937 rng(7);
  const int W = 700, H = 333;
  for (int round = 0; round < 8; round++) {
    Image prev = Image::Filled(W, H, {0, 0, 0});
    for (size_t i = 0; i < prev.pixels.size(); i++) prev.pixels[i] = uint8_t(i * 2654435761u >> 13);
    Image cur = prev;
    const int n = int(rng() % 40);
    std::vector<std::pair<int, int>> changed;
    for (int i = 0; i < n; i++) {
      int x = int(rng() % W), y = int(rng() % H);
      cur.pixels[(size_t(y) * W + x) * 4 + rng() % 4] ^= 0x5a;
      changed.push_back({x, y});
    }
    auto rects = diffRects(prev.pixels, cur.view());
    auto inside = [&](int x, int y) {
      for (const auto& r : rects)
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
      return false;
    };
    for (auto [x, y] : changed) EXPECT_TRUE(inside(x, y)) << "pixel " << x << "," << y << " round " << round;
    for (size_t i = 0; i < rects.size(); i++) {
      const RectT& r = rects[i];
      // Tile-aligned, one tile row high, and every tile of the run really changed.
      EXPECT_EQ(r.x % kTileSize, 0);
      EXPECT_EQ(r.y % kTileSize, 0);
      EXPECT_EQ(r.h, std::min(kTileSize, H - r.y));
      for (int tx = r.x; tx < r.x + r.w; tx += kTileSize) {
        bool any = false;
        for (auto [x, y] : changed) any |= x >= tx && x < tx + kTileSize && y >= r.y && y < r.y + r.h;
        EXPECT_TRUE(any) << "unchanged tile at " << tx << "," << r.y << " in (" << r.x << "," << r.y << "," << r.w << ")";
      }
      // Runs of one row never touch: touching runs would have been one.
      if (i > 0 && rects[i - 1].y == r.y) {
        EXPECT_LT(rects[i - 1].x + rects[i - 1].w, r.x);
      }
    }
  }
}

struct DamageCase {
  const char* name;
  int w, h;
  std::vector<std::pair<int, int>> changed;
  std::vector<RectT> damage;
  std::vector<RectT> want;
};

// The one-pass form against damage: the rectangles, and what the previous picture holds afterwards
// (the new bytes in every tile a damage rectangle touches, the old bytes everywhere else).
TEST(DiffRectsAndTake, ComparesAndCopiesOnlyTheDamagedTiles) {
  const std::vector<DamageCase> cases = {
      {"damage exactly over the change", 1920, 1080, {{100, 100}}, {{100, 100, 1, 1}}, {{64, 64, 64, 64}}},
      {"a 200x100 change, damage over it", 1920, 1080, {{860, 490}, {1059, 589}, {950, 540}},
       {{860, 490, 200, 100}}, {{832, 448, 64, 64}, {896, 512, 64, 64}, {1024, 576, 64, 64}}},
      {"damage larger than the change reports only changed tiles", 640, 256, {{70, 70}}, {{0, 0, 640, 256}},
       {{64, 64, 64, 64}}},
      {"damage with nothing changed", 640, 256, {}, {{0, 0, 300, 200}}, {}},
      {"no damage at all", 640, 256, {}, {}, {}},
      {"two damaged areas in one tile row stay apart", 640, 128, {{0, 0}, {300, 5}},
       {{0, 0, 1, 1}, {300, 5, 1, 1}}, {{0, 0, 64, 64}, {256, 0, 64, 64}}},
      {"overlapping damage rectangles", 640, 128, {{65, 1}}, {{0, 0, 100, 10}, {60, 0, 10, 10}}, {{64, 0, 64, 64}}},
      {"damage past the edges is clipped", 100, 70, {{99, 69}, {0, 0}}, {{-50, -50, 60, 60}, {90, 60, 1000, 1000}},
       {{0, 0, 64, 64}, {64, 64, 36, 6}}},
      {"empty and outside damage rectangles are ignored", 100, 70, {{10, 10}}, {{10, 10, 0, 5}, {500, 10, 5, 5}, {-9, 0, 5, 5}},
       {}},
      // A backend that vouches for its damage is believed: a change outside it is not seen, and the
      // previous picture keeps its old bytes there. Callers that cannot vouch pass the whole picture.
      {"a change outside vouched damage is not seen", 640, 128, {{10, 10}, {400, 100}}, {{0, 0, 64, 64}},
       {{0, 0, 64, 64}}},
      {"the whole picture as damage sees everything", 640, 128, {{10, 10}, {400, 100}}, {{0, 0, 640, 128}},
       {{0, 0, 64, 64}, {384, 64, 64, 64}}},
  };
  for (const auto& c : cases) {
    Image prev = Image::Filled(c.w, c.h, {10, 20, 30});
    for (size_t i = 0; i < prev.pixels.size(); i++) prev.pixels[i] = uint8_t(i * 2654435761u >> 11);
    Image cur = prev;
    for (auto [x, y] : c.changed) cur.pixels[(size_t(y) * c.w + x) * 4 + 1] ^= 0x40;
    auto touched = [&](int x, int y) {
      const int tx = x / kTileSize * kTileSize, ty = y / kTileSize * kTileSize;
      for (const RectT& d : c.damage) {
        if (d.w > 0 && d.h > 0 && d.x < tx + kTileSize && tx < d.x + d.w && d.y < ty + kTileSize && ty < d.y + d.h) return true;
      }
      return false;
    };
    Image want = prev;
    for (auto [x, y] : c.changed) {
      if (touched(x, y)) want.pixels[(size_t(y) * c.w + x) * 4 + 1] ^= 0x40;
    }
    std::vector<RectT> out{{1, 2, 3, 4}};  // cleared first
    diffRectsAndTake(prev.pixels, cur.view(), c.damage, out);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(prev.pixels == want.pixels) << c.name;
  }
}

TEST(DiffRectsAndTake, WithDamageThatCoversEveryChangeItEqualsTheFullDiff) {
  // Random pictures and changes; the damage is a bounding box of the changes (as the fake screen
  // reports), or the whole picture. Either way the rectangles are those of diffRects, and afterwards
  // the previous picture is the new one.
  std::mt19937 rng(11);
  const int W = 1000, H = 700;
  for (int round = 0; round < 12; round++) {
    Image prev = Image::Filled(W, H, {0, 0, 0}, PixelFormat::kBGRX);
    for (size_t i = 0; i < prev.pixels.size(); i++) prev.pixels[i] = uint8_t(rng());
    Image cur = prev;
    const int n = 1 + int(rng() % 30);
    const int bx = int(rng() % W), by = int(rng() % H);
    const int bw = 1 + int(rng() % (W - bx)), bh = 1 + int(rng() % (H - by));
    for (int i = 0; i < n; i++) {
      const int x = bx + int(rng() % bw), y = by + int(rng() % bh);
      cur.pixels[(size_t(y) * W + x) * 4 + rng() % 4] ^= uint8_t(1 + rng() % 255);
    }
    const auto want = diffRects(prev.pixels, cur.view());
    const std::vector<RectT> boxDamage{{bx, by, bw, bh}}, wholeDamage{{0, 0, W, H}};
    for (const auto* damage : {&boxDamage, &wholeDamage}) {
      Image p = prev;
      std::vector<RectT> out;
      diffRectsAndTake(p.pixels, cur.view(), *damage, out);
      EXPECT_EQ(out, want) << "round " << round;
      EXPECT_TRUE(p.pixels == cur.pixels) << "round " << round;
    }
  }
}

TEST(StripRects, FullPicturesAre256RowStrips) {
  std::vector<RectT> out;
  stripRects(1920, 1080, out);
  EXPECT_EQ(out, (std::vector<RectT>{{0, 0, 1920, 256}, {0, 256, 1920, 256}, {0, 512, 1920, 256},
                                     {0, 768, 1920, 256}, {0, 1024, 1920, 56}}));
  stripRects(1280, 1024, out);
  EXPECT_EQ(out, (std::vector<RectT>{{0, 0, 1280, 256}, {0, 256, 1280, 256}, {0, 512, 1280, 256},
                                     {0, 768, 1280, 256}}));
  stripRects(300, 100, out);
  EXPECT_EQ(out, (std::vector<RectT>{{0, 0, 300, 100}}));
}

}  // namespace
}  // namespace corvane
