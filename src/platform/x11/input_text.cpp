/*
 * Turns text into X keysyms and wheel amounts into whole notches, without using an X connection.
 * TextKeysyms runs its input through DecodeUtf8, then picks keysyms code point by code point.
 * CanonicalKeysym folds equivalent keysyms into one value, so both sides of a comparison must pass
 * through it. Only WheelAxis keeps state between calls.
 */
#include "platform/x11/input_text.h"

#include <X11/keysym.h>

#include <algorithm>

namespace corvane::x11 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr uint32_t kUnicodeKeysym = 0x01000000;

bool isLatin1Printable(char32_t c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF); }

}  // namespace

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int len;
    char32_t cp;
    char32_t min;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);  // stray continuation byte or invalid lead byte
      ++i;
      continue;
    }
    int got = 1;
    // Stops at the first byte that is not a continuation and leaves it for the next round: E2 82
    // 41 gives U+FFFD, then 'A'.
    while (got < len && i + got < s.size() && (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + got]) & 0x3F);
      ++got;
    }
    i += got;
    // min is the smallest value that needs len bytes, so C0 80 (cp 0, min 0x80) is rejected as
    // overlong.
    if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
    } else {
      out.push_back(cp);
    }
  }
  return out;
}

std::vector<uint32_t> TextKeysyms(std::string_view text) {
  const std::u32string cps = DecodeUtf8(text);
  std::vector<uint32_t> out;
  out.reserve(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'\r') {
      out.push_back(XK_Return);
      if (i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    } else if (c == U'\n') {
      out.push_back(XK_Return);
    } else if (c == U'\t') {
      out.push_back(XK_Tab);
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // other control characters have no key to type
    } else if (isLatin1Printable(c)) {
      out.push_back(static_cast<uint32_t>(c));
    } else if (c == 0x20AC) {
      out.push_back(XK_EuroSign);
    } else {
      out.push_back(kUnicodeKeysym | static_cast<uint32_t>(c));
    }
  }
  return out;
}

uint32_t CanonicalKeysym(uint32_t ks) {
  if (ks <= 0xFF && isLatin1Printable(ks)) return kUnicodeKeysym | ks;
  if (ks == XK_EuroSign) return kUnicodeKeysym | 0x20AC;
  return ks;
}

int WheelAxis::Take(int amount) {
  const long long total = static_cast<long long>(rest_) + amount;
  // From rest_ 0, Take(-180) returns -1 and keeps -60; a further Take(-60) returns -1 and keeps 0.
  long long notches = total / kNotch;  // toward zero: the remainder keeps the sign of the turn
  rest_ = static_cast<int>(total - notches * kNotch);
  // Clamping after rest_ is set loses the excess for good: 7000 makes 58 notches, returns 50 and
  // carries only 40.
  notches = std::clamp<long long>(notches, -kMaxNotches, kMaxNotches);
  return static_cast<int>(notches);
}

}  // namespace corvane::x11
