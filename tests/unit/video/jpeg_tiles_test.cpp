/*
 * Encodes synthetic pictures with TileEncoder, then parses and decodes the resulting messages to
 * compare them with the source pixels. Each Encode() call replaces the result of the one before,
 * so the tests read Tiles() before encoding again.
 */
#include "video/jpeg_tiles.h"

#include <gtest/gtest.h>

#include "core/async.h"
#include "video_test_util.h"
#include "video/frame_format.h"

namespace corvane {
namespace {

using testing::DecodeJPEG;
using testing::MaxDiff;

// Smooth colour bands: JPEG keeps them within a few levels at good quality.
Image bands(int w, int h, PixelFormat f) {
  // The gradients use the whole picture's size, so a tile cut from the wrong place has visibly
  // different colours. Blue stays at 200 throughout.
  Image img = Image::Filled(w, h, {0, 0, 0}, f);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img.Set(x, y, {uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t(200)});
  return img;
}

TEST(TileEncoder, EachTileIsItsRectangleInOrder) {
  WorkerPool pool(2);
  // Two slots for six rectangles, so slots must be reused while the tiles still come out in the
  // order of the rectangles.
  TileEncoder enc(pool, 2);
  for (PixelFormat f : {PixelFormat::kRGBA, PixelFormat::kBGRX}) {
    Image img = bands(300, 200, f);
    // More rectangles than parallel slots, of odd sizes, at the picture's edges too.
    std::vector<RectT> rects = {{0, 0, 300, 64}, {64, 64, 128, 64}, {256, 128, 44, 64},
                                {0, 192, 300, 8}, {10, 70, 1, 1},   {299, 199, 1, 1}};
    enc.Encode(img.view(), rects, 90);
    ASSERT_EQ(enc.Tiles().size(), rects.size());
    EXPECT_EQ(enc.Failures(), 0);
    for (size_t i = 0; i < rects.size(); i++) {
      auto msg = ParseTile(enc.Tiles()[i]);
      ASSERT_TRUE(msg.has_value());
      EXPECT_EQ(msg->rect, rects[i]) << i;
      auto tile = DecodeJPEG(msg->jpeg);
      ASSERT_TRUE(tile.has_value()) << "tile " << i << " is not a JPEG";
      EXPECT_EQ(tile->width, rects[i].w);
      EXPECT_EQ(tile->height, rects[i].h);
      // Colours survive in the right channels (swapped R and B would be off by ~200 here).
      EXPECT_LE(MaxDiff(*tile, img.view(), rects[i].x, rects[i].y), 12) << "tile " << i << " format " << int(f);
    }
  }
}

TEST(TileEncoder, QualityScalesTheSize) {
  WorkerPool pool(2);
  TileEncoder enc(pool);
  Image img = bands(256, 256, PixelFormat::kRGBA);
  // Scatters white pixels over a fifth of the picture; such fine detail is costly at high quality
  // and is largely dropped at low quality. The bands alone would compress well at both.
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 256; x++)
      if ((x * 7 + y * 13) % 5 == 0) img.Set(x, y, {255, 255, 255});
  std::vector<RectT> rects = {{0, 0, 256, 256}};
  enc.Encode(img.view(), rects, 20);
  // The size is copied now because the next Encode() replaces the tiles.
  size_t low = enc.Tiles()[0].size();
  enc.Encode(img.view(), rects, 95);
  size_t high = enc.Tiles()[0].size();
  EXPECT_GT(high, low * 2);
}

TEST(TileEncoder, BuffersFollowTheLatestFrame) {
  WorkerPool pool(2);
  TileEncoder enc(pool);
  Image red = Image::Filled(128, 128, {250, 0, 0});
  Image blue = Image::Filled(64, 64, {0, 0, 250});
  std::vector<RectT> four = {{0, 0, 64, 64}, {64, 0, 64, 64}, {0, 64, 64, 64}, {64, 64, 64, 64}};
  enc.Encode(red.view(), four, 60);
  std::vector<RectT> one = {{0, 0, 64, 64}};
  // Going from four tiles to one must leave neither surplus tiles nor red pixels from the earlier
  // frame.
  enc.Encode(blue.view(), one, 60);
  ASSERT_EQ(enc.Tiles().size(), 1u);
  auto tile = DecodeJPEG(ParseTile(enc.Tiles()[0])->jpeg);
  ASSERT_TRUE(tile.has_value());
  EXPECT_LE(MaxDiff(*tile, blue.view(), 0, 0), 6);
  // An empty list of rectangles is valid and clears the result.
  enc.Encode(blue.view(), {}, 60);
  EXPECT_TRUE(enc.Tiles().empty());
}

}  // namespace
}  // namespace corvane
