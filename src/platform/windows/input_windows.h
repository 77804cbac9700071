// Pure parts of the Windows input backend, exposed for tests: which virtual keys can be sent and
// how, absolute pointer coordinates, and text as the key events that type it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::win {

// Whether vk names a key that SendInput can press: not 0, not a mouse button, not a code the system
// reserves or leaves unassigned, not VK_PACKET (the carrier of typed text), at most 0xFE.
bool IsSendableKey(uint16_t vk);

// Whether the key of vk must go as an extended key whatever the caller says: keys that exist only in
// the extended block (right-hand Ctrl and Alt, the Windows and menu keys, keypad divide, Num Lock,
// Print Screen, the browser and media keys). For the others the caller's ext flag picks the variant.
bool AlwaysExtended(uint16_t vk);

// The normalised absolute coordinate (0..65535) that SendInput turns back into pixel v of an axis
// that starts at origin and is size pixels long; v outside the axis is clamped onto its edge.
int AbsoluteCoord(int v, int origin, int size);

// One keyboard event that types text: a virtual key (Enter, Tab) or, when vk is 0, a UTF-16 unit.
struct TextKey {
  uint16_t vk = 0;
  uint16_t unit = 0;
  friend bool operator==(const TextKey&, const TextKey&) = default;
};
// The keys that type a UTF-8 text, one per UTF-16 unit (a character outside the basic plane gives its
// two surrogates). "\r\n", "\r" and "\n" give one Enter each and "\t" a Tab; other control characters
// are dropped; invalid UTF-8 types U+FFFD.
std::vector<TextKey> TextKeys(std::string_view text);

}  // namespace corvane::win
