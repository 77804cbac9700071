/*
 * Reads, fills and converts 4-byte pixels in either byte order. Rows are packed without padding,
 * so a pixel's offset follows from the width alone and whole pictures can be walked as one flat
 * array.
 */
#include <cassert>

#include "platform/capture.h"

namespace corvane {

Rgb ImageView::At(int x, int y) const {
  assert(x >= 0 && x < width && y >= 0 && y < height);
  // In a picture 10 pixels wide, pixel (3, 2) starts at byte 2 * 40 + 3 * 4 = 92.
  const uint8_t* p = row(y) + size_t(x) * 4;
  if (format == PixelFormat::kBGRX) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

Image Image::Filled(int w, int h, Rgb c, PixelFormat f) {
  Image img;
  img.width = w;
  img.height = h;
  img.format = f;
  img.pixels.resize(size_t(w) * size_t(h) * 4);
  // The pixel is laid out once in the target byte order, so the fill loop needs no format test.
  uint8_t px[4];
  if (f == PixelFormat::kBGRX) {
    px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 255;
  } else {
    px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = 255;
  }
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = px[0], img.pixels[i + 1] = px[1], img.pixels[i + 2] = px[2], img.pixels[i + 3] = px[3];
  }
  return img;
}

void Image::Set(int x, int y, Rgb c) {
  assert(x >= 0 && x < width && y >= 0 && y < height);
  uint8_t* p = pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
  if (format == PixelFormat::kBGRX) {
    p[0] = c.b, p[1] = c.g, p[2] = c.r;
  } else {
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
  p[3] = 255;
}

Image ToRGBA(const ImageView& v) {
  Image out;
  out.width = v.width;
  out.height = v.height;
  out.format = PixelFormat::kRGBA;
  out.pixels.resize(v.size());
  const uint8_t* s = v.pixels;
  uint8_t* d = out.pixels.data();
  const size_t n = v.size();
  if (v.format == PixelFormat::kRGBA) {
    // The fourth byte is written as 255 even for RGBA input, so the result is opaque whatever the
    // source held.
    for (size_t i = 0; i < n; i += 4) d[i] = s[i], d[i + 1] = s[i + 1], d[i + 2] = s[i + 2], d[i + 3] = 255;
  } else {
    for (size_t i = 0; i < n; i += 4) d[i] = s[i + 2], d[i + 1] = s[i + 1], d[i + 2] = s[i], d[i + 3] = 255;
  }
  return out;
}

}  // namespace corvane
