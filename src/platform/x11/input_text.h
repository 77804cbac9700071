// Pure helpers of the X11 input backend: text to keysyms, keysym comparison, wheel notches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::x11 {

// Code points of a UTF-8 text; every malformed, overlong or surrogate sequence becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view s);

// The keysyms that type text, one per character in order. Latin-1 characters use their classic
// keysyms, the euro sign XK_EuroSign, every other character its Unicode keysym (0x01000000 + code
// point). "\r\n", "\r" and "\n" give one Return each, "\t" gives Tab; other control characters are
// dropped.
std::vector<uint32_t> TextKeysyms(std::string_view text);

// One form for keysyms that produce the same character (a Latin-1 keysym and its Unicode twin, the
// legacy euro sign and U+20AC), so text can be matched against the keyboard mapping; keysyms that are
// no character come back unchanged.
uint32_t CanonicalKeysym(uint32_t ks);

// Turns wheel amounts in 1/120 notch into whole notches, carrying the remainder (with its sign) to the
// next call. A single call yields at most kMaxNotches in either direction; the excess is dropped.
class WheelAxis {
 public:
  static constexpr int kNotch = 120;
  static constexpr int kMaxNotches = 50;
  // Signed number of notches to emit now.
  int Take(int amount);

 private:
  int rest_ = 0;  // |rest_| < kNotch
};

}  // namespace corvane::x11
