/*
 * Copies text while replacing malformed UTF-8 with U+FFFD, and stops after maxChars characters, so
 * a cut never splits a sequence. A replacement counts as one character.
 */
#include <algorithm>
#include <cstdint>

#include "platform/guard_platform.h"

namespace corvane {

std::string CleanUtf8(std::string_view s, size_t maxChars) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(s.size(), maxChars * 4));
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < maxChars) {
    const auto b = static_cast<unsigned char>(s[i]);
    // len stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 upwards.
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    if (ok && (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Skipping a single byte lets decoding resume at the next valid start. A text ending in the
      // cut sequence E2 82 therefore yields two replacements.
      out.append(kReplacement);
      i += 1;
    }
    chars++;
  }
  return out;
}

}  // namespace corvane
