// The colour conversion against values worked out from the BT.601 integer formulas.
#include <gtest/gtest.h>

#include <vector>

#include "h264/encoder.h"

namespace corvane::h264 {
namespace {

struct Planes {
  std::vector<uint8_t> y, u, v;
};

Planes convert(const ImageView& pic, int w, int h) {
  Planes p;
  p.y.assign(size_t(w) * h, 0xEE);
  p.u.assign(size_t(w / 2) * (h / 2), 0xEE);
  p.v.assign(size_t(w / 2) * (h / 2), 0xEE);
  RGBAToI420(pic, w, h, p.y.data(), p.u.data(), p.v.data());
  return p;
}

TEST(RGBAToI420, UniformColours) {
  struct Case {
    Rgb c;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128},   {{255, 0, 0}, 82, 90, 240},
      {{0, 255, 0}, 144, 54, 34},       {{0, 0, 255}, 41, 240, 110}, {{128, 128, 128}, 126, 128, 128},
  };
  for (const Case& c : cases) {
    for (PixelFormat f : {PixelFormat::kRGBA, PixelFormat::kBGRX}) {
      Image img = Image::Filled(2, 2, c.c, f);
      Planes p = convert(img.view(), 2, 2);
      SCOPED_TRACE(testing::Message() << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b)
                                      << (f == PixelFormat::kBGRX ? " BGRX" : " RGBA"));
      EXPECT_EQ(p.y, std::vector<uint8_t>(4, c.y));
      EXPECT_EQ(p.u, std::vector<uint8_t>{c.u});
      EXPECT_EQ(p.v, std::vector<uint8_t>{c.v});
    }
  }
}

// A 6 x 4 picture of mixed pixels: every luma position (odd rows and columns included) and every
// chroma block, the rightmost column pair among them, with averages that need the floor shifts.
const Rgb kPic[4][6] = {
    {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {255, 0, 0}, {10, 20, 30}, {11, 21, 31}},
    {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 0, 0}, {12, 22, 32}, {200, 100, 50}},
    {{0, 255, 0}, {0, 255, 0}, {128, 128, 128}, {1, 2, 3}, {250, 251, 252}, {3, 7, 9}},
    {{0, 255, 0}, {0, 255, 0}, {77, 66, 55}, {44, 33, 22}, {100, 150, 200}, {255, 254, 253}},
};
const std::vector<uint8_t> kY = {235, 16, 82, 82, 32, 32,    16, 235, 41, 16, 33, 123,
                                 144, 144, 126, 18, 232, 21, 144, 144, 74, 46, 137, 234};
const std::vector<uint8_t> kU = {128, 137, 123, 54, 125, 136};
const std::vector<uint8_t> kV = {128, 179, 136, 34, 131, 121};

Image mixed(int w, int h, PixelFormat f, Rgb extra) {
  Image img = Image::Filled(w, h, extra, f);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 6; x++) img.Set(x, y, kPic[y][x]);
  return img;
}

TEST(RGBAToI420, MixedPixelsMatchTheFormulas) {
  for (PixelFormat f : {PixelFormat::kRGBA, PixelFormat::kBGRX}) {
    Planes p = convert(mixed(6, 4, f, {}).view(), 6, 4);
    EXPECT_EQ(p.y, kY);
    EXPECT_EQ(p.u, kU);
    EXPECT_EQ(p.v, kV);
  }
}

TEST(RGBAToI420, OddPictureLosesItsLastColumnAndRow) {
  // A 7 x 5 picture converted at 6 x 4: the extra column and row are bright yellow and must not leak
  // into any plane (the row stride is still the picture's).
  Planes p = convert(mixed(7, 5, PixelFormat::kBGRX, {255, 255, 0}).view(), 6, 4);
  EXPECT_EQ(p.y, kY);
  EXPECT_EQ(p.u, kU);
  EXPECT_EQ(p.v, kV);
}

TEST(RGBAToI420, TallPictureIsConvertedWholeAcrossWorkers) {
  // Every row pair gets its own colour, so a chunk converted twice, skipped or shifted shows up.
  const int w = 8, h = 1080;
  Image img = Image::Filled(w, h, {}, PixelFormat::kRGBA);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img.Set(x, y, Rgb{uint8_t((y / 2) & 255), uint8_t(255 - ((y / 2) & 255)), uint8_t(x * 30)});
  Planes p = convert(img.view(), w, h);
  for (int y = 0; y < h; y += 2) {
    // A uniform colour per 2 x 2 block: luma from the formula, chroma from the same colour.
    for (int x = 0; x < w; x++) {
      const int r = (y / 2) & 255, g = 255 - r, b = x * 30;
      ASSERT_EQ(p.y[size_t(y) * w + x], ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) << x << "," << y;
      ASSERT_EQ(p.y[size_t(y + 1) * w + x], p.y[size_t(y) * w + x]) << x << "," << y + 1;
    }
    for (int i = 0; i < w / 2; i++) {
      const int r = (y / 2) & 255, g = 255 - r, b = (2 * i * 30 + (2 * i + 1) * 30) * 2 >> 2;
      ASSERT_EQ(p.u[size_t(y / 2) * (w / 2) + i], ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) << i << "," << y;
      ASSERT_EQ(p.v[size_t(y / 2) * (w / 2) + i], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) << i << "," << y;
    }
  }
}

TEST(RGBAToI420, RowSplit) {
  struct Case {
    int h;
    unsigned cpus;
    int workers, chromaRows;
  };
  const Case cases[] = {
      {1080, 16, 8, 68},  // 540 = 7 x 68 + 64
      {1080, 2, 2, 270},  {1080, 0, 1, 540}, {2, 8, 8, 1}, {768, 3, 3, 128},
  };
  for (const Case& c : cases) {
    RowSplit s = SplitRows(c.h, c.cpus);
    EXPECT_EQ(s.workers, c.workers) << c.h << " rows, " << c.cpus << " cpus";
    EXPECT_EQ(s.chromaRows, c.chromaRows) << c.h << " rows, " << c.cpus << " cpus";
  }
}

}  // namespace
}  // namespace corvane::h264
