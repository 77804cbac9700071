#include "video/lock_frame.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

int countPadlock(const Image& img) {
  int n = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) n += img.view().At(x, y) == kLockPadlock;
  return n;
}

bool padlockBlock(const Image& img, int x0, int x1, int y0, int y1) {  // [x0, x1] x [y0, y1] inclusive
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++)
      if (!(img.view().At(x, y) == kLockPadlock)) return false;
  return true;
}

TEST(LockFrame, FullHdPadlockGeometry) {
  Image img = lockFrame(1920, 1080);
  ASSERT_EQ(img.width, 1920);
  ASSERT_EQ(img.height, 1080);
  EXPECT_EQ(img.format, PixelFormat::kRGBA);
  // s = 90, cx = 960, cy = 540.
  EXPECT_TRUE(padlockBlock(img, 870, 1049, 540, 674));  // body
  EXPECT_TRUE(padlockBlock(img, 893, 1026, 428, 449));  // shackle top
  EXPECT_TRUE(padlockBlock(img, 893, 914, 450, 539));   // left bar
  EXPECT_TRUE(padlockBlock(img, 1005, 1026, 450, 539)); // right bar
  EXPECT_EQ(img.view().At(0, 0), kLockBackground);
  EXPECT_EQ(img.view().At(869, 600), kLockBackground);
  EXPECT_EQ(img.view().At(1050, 600), kLockBackground);
  EXPECT_EQ(img.view().At(960, 675), kLockBackground);
  EXPECT_EQ(img.view().At(960, 500), kLockBackground);  // inside the shackle
  EXPECT_EQ(img.view().At(960, 427), kLockBackground);
  // Nothing else is painted: body 180x135, two bars 22x90, top 134x22.
  EXPECT_EQ(countPadlock(img), 180 * 135 + 2 * 22 * 90 + 134 * 22);
  for (size_t i = 3; i < img.pixels.size(); i += 4) ASSERT_EQ(img.pixels[i], 255);
}

TEST(LockFrame, SmallPicturesUseTheMinimumSizeAndClip) {
  // 60 x 40: s = 8 (the minimum), everything inside the picture.
  Image img = lockFrame(60, 40);
  EXPECT_TRUE(padlockBlock(img, 22, 37, 20, 31));
  EXPECT_TRUE(padlockBlock(img, 24, 35, 10, 11));
  EXPECT_EQ(countPadlock(img), 16 * 12 + 2 * 2 * 8 + 12 * 2);

  // Pictures smaller than the padlock are clipped, not overrun.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{10, 6}, {1, 1}, {3, 200}}) {
    Image small = lockFrame(w, h);
    ASSERT_EQ(small.pixels.size(), size_t(w) * h * 4);
    EXPECT_GT(countPadlock(small), 0) << w << "x" << h;
  }
}

}  // namespace
}  // namespace corvane
