// Windows virtual-key codes to X keysyms, for the X11 input backend (internal to the platform layer).
#pragma once

#include <cstdint>

namespace corvane::x11 {

// The keysym of a virtual key, 0 (NoSymbol) when the key has none. The keysym names a key of a US
// layout: letters give their lower-case keysym and the key's shifted level comes from the Shift key
// the viewer holds. ext picks the extended variant where Windows has two keys for one code: the
// navigation block instead of the keypad (Home, arrows, Insert, Delete, ...), the keypad's Enter, the
// right-hand Ctrl and Alt.
uint32_t VkToKeysym(uint16_t vk, bool ext);

}  // namespace corvane::x11
