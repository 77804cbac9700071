/*
 * Checks the frame message layout from both sides: the writers against bytes spelled out by hand,
 * then the parsers against what the writers produce. Truncated bodies and an unknown flag value
 * must be refused.
 */
#include "video/frame_format.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using B = std::vector<uint8_t>;
template <size_t N>
B vec(const std::array<uint8_t, N>& a) {
  return B(a.begin(), a.end());
}

TEST(FrameFormat, BodiesAreBigEndian) {
  // 1366 is 0x0556 and 768 is 0x0300, each sent high byte first after the four-byte sequence
  // number.
  EXPECT_EQ(vec(FrameBeginBody(0x01020304, 1366, 768)), (B{1, 2, 3, 4, 0x05, 0x56, 0x03, 0x00}));
  EXPECT_EQ(vec(FrameEndBody(0xfffffffe)), (B{0xff, 0xff, 0xff, 0xfe}));
  uint8_t h[8];
  PutTileHeader(h, {1344, 64, 22, 56});
  EXPECT_EQ(B(h, h + 8), (B{0x05, 0x40, 0x00, 0x40, 0x00, 0x16, 0x00, 0x38}));
  // A key frame at 1364 x 768 starts 01, the sequence number, 05 54, 03 00.
  EXPECT_EQ(vec(H264Header(true, 7, 1364, 768)), (B{0x01, 0, 0, 0, 7, 0x05, 0x54, 0x03, 0x00}));
  EXPECT_EQ(H264Header(false, 7, 2, 2)[0], 0);
}

TEST(FrameFormat, ReadersRoundTripAndRejectBadLengths) {
  auto begin = FrameBeginBody(42, 65535, 1);
  auto fb = ParseFrameBegin(begin);
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->seq, 42u);
  EXPECT_EQ(fb->width, 65535);
  EXPECT_EQ(fb->height, 1);

  // Eight header bytes, then three that stand for the picture data; the parser must hand back just
  // those three.
  B tile(8 + 3);
  PutTileHeader(tile.data(), {1, 2, 3, 4});
  tile[8] = 0xff, tile[9] = 0xd8, tile[10] = 0xff;
  auto t = ParseTile(tile);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rect, (RectT{1, 2, 3, 4}));
  EXPECT_EQ(t->jpeg.size(), 3u);

  B h264 = vec(H264Header(true, 9, 4, 2));
  h264.push_back(0);
  auto hm = ParseH264(h264);
  ASSERT_TRUE(hm.has_value());
  EXPECT_TRUE(hm->keyFrame);
  EXPECT_EQ(hm->seq, 9u);
  EXPECT_EQ(hm->data.size(), 1u);

  // A begin body must be exactly 8 bytes, so both 7 and 9 fail.
  EXPECT_FALSE(ParseFrameBegin(B(7)).has_value());
  EXPECT_FALSE(ParseFrameBegin(B(9)).has_value());
  EXPECT_FALSE(ParseFrameEnd(B(3)).has_value());
  EXPECT_FALSE(ParseTile(B(7)).has_value());
  // One byte short of the 9-byte header.
  EXPECT_FALSE(ParseH264(B(8)).has_value());
  B badFlags = vec(H264Header(false, 1, 2, 2));
  badFlags[0] = 0x02;
  EXPECT_FALSE(ParseH264(badFlags).has_value());
}

}  // namespace
}  // namespace corvane
