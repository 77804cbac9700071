/*
 * Writes and reads the fixed headers of the picture messages through one set of byte-order
 * helpers, so both directions share a layout. The writers fill in the header only and leave the
 * picture data for the caller to append. The readers check the length before they touch a byte,
 * and hand tile and H.264 data back as views into the body they were given.
 */
#include "video/frame_format.h"

namespace corvane {
namespace {

// Keeps only the low 16 bits, so callers must stay within 0..65535: 1920 (0x0780) is stored as 07
// 80.
void put16(uint8_t* p, int v) {
  p[0] = uint8_t(unsigned(v) >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
int get16(const uint8_t* p) { return (int(p[0]) << 8) | p[1]; }
// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::array<uint8_t, 8> FrameBeginBody(uint32_t seq, int width, int height) {
  std::array<uint8_t, 8> b{};
  put32(b.data(), seq);
  put16(b.data() + 4, width);
  put16(b.data() + 6, height);
  return b;
}

std::array<uint8_t, 4> FrameEndBody(uint32_t seq) {
  std::array<uint8_t, 4> b{};
  put32(b.data(), seq);
  return b;
}

void PutTileHeader(uint8_t* p, const RectT& r) {
  put16(p, r.x);
  put16(p + 2, r.y);
  put16(p + 4, r.w);
  put16(p + 6, r.h);
}

std::array<uint8_t, kH264HeaderSize> H264Header(bool keyFrame, uint32_t seq, int width, int height) {
  std::array<uint8_t, kH264HeaderSize> b{};
  b[0] = keyFrame ? 1 : 0;
  put32(b.data() + 1, seq);
  put16(b.data() + 5, width);
  put16(b.data() + 7, height);
  return b;
}

Result<FrameBegin> ParseFrameBegin(std::span<const uint8_t> body) {
  if (body.size() != 8) return InvalidArgument("frame begin: want 8 bytes, got " + std::to_string(body.size()));
  return FrameBegin{get32(body.data()), get16(body.data() + 4), get16(body.data() + 6)};
}

Result<uint32_t> ParseFrameEnd(std::span<const uint8_t> body) {
  if (body.size() != 4) return InvalidArgument("frame end: want 4 bytes, got " + std::to_string(body.size()));
  return get32(body.data());
}

Result<TileMsg> ParseTile(std::span<const uint8_t> body) {
  if (body.size() < kTileHeaderSize) return InvalidArgument("tile: shorter than its header");
  const uint8_t* p = body.data();
  // The JPEG part is not copied, so the body must outlive the result; a body of exactly 8 bytes
  // gives an empty one.
  return TileMsg{{get16(p), get16(p + 2), get16(p + 4), get16(p + 6)}, body.subspan(kTileHeaderSize)};
}

Result<H264Msg> ParseH264(std::span<const uint8_t> body) {
  if (body.size() < kH264HeaderSize) return InvalidArgument("h264: shorter than its header");
  const uint8_t* p = body.data();
  // Bits 1 to 7 must be zero: 0 and 1 pass, 2 and 3 are refused.
  if (p[0] & ~1u) return InvalidArgument("h264: unknown flags");
  return H264Msg{(p[0] & 1) != 0, get32(p + 1), get16(p + 5), get16(p + 7), body.subspan(kH264HeaderSize)};
}

}  // namespace corvane
