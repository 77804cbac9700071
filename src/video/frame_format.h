// The binary picture messages of the session channel. Every multi-byte integer is unsigned and
// big-endian; widths, heights and positions are 16 bits wide, so pictures are at most 65,535 pixels
// in each direction.
//
//   frame begin (kind 3): seq u32, width u16, height u16
//   tile        (kind 2): x u16, y u16, w u16, h u16, then one baseline JPEG of exactly that rectangle
//   frame end   (kind 4): seq u32 (the same as its frame begin)
//   H.264       (kind 6): flags u8 (bit 0 = key frame), seq u32, width u16, height u16 (both even),
//                         then Annex B NAL units
//
// A JPEG frame is one frame begin, its tiles in rectangle order, one frame end, sent by one task and
// never interleaved with another frame. Sequence numbers start at 1 and grow by one per frame sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/msg_kind.h"
#include "core/result.h"
#include "video/rects.h"

namespace corvane {

inline constexpr int kMaxPictureSide = 65535;
inline constexpr size_t kTileHeaderSize = 8;
inline constexpr size_t kH264HeaderSize = 9;

std::array<uint8_t, 8> FrameBeginBody(uint32_t seq, int width, int height);
std::array<uint8_t, 4> FrameEndBody(uint32_t seq);
// Writes the 8-byte tile header at p.
void PutTileHeader(uint8_t* p, const RectT& r);
std::array<uint8_t, kH264HeaderSize> H264Header(bool keyFrame, uint32_t seq, int width, int height);

// Readers, for tools and tests: each rejects a body of the wrong length with an error.
struct FrameBegin {
  uint32_t seq = 0;
  int width = 0, height = 0;
};
struct TileMsg {
  RectT rect;
  std::span<const uint8_t> jpeg;
};
struct H264Msg {
  bool keyFrame = false;
  uint32_t seq = 0;
  int width = 0, height = 0;
  std::span<const uint8_t> data;
};
Result<FrameBegin> ParseFrameBegin(std::span<const uint8_t> body);
Result<uint32_t> ParseFrameEnd(std::span<const uint8_t> body);
Result<TileMsg> ParseTile(std::span<const uint8_t> body);
Result<H264Msg> ParseH264(std::span<const uint8_t> body);

}  // namespace corvane
