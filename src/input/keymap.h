// Browser key names to Windows virtual-key codes.
//
// The viewer's page sends the `code` of its keyboard events ("KeyA", "ShiftLeft", "Numpad7", ...) and
// the legacy numeric key code as a fallback. Virtual-key codes are what the platform layer's KeyEvent
// takes, whatever the backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

// One key: its virtual-key code and whether it is sent as an extended key.
struct VkDef {
  uint16_t vk = 0;
  bool ext = false;
  friend bool operator==(const VkDef&, const VkDef&) = default;
};

// The key table: the named keys whose code cannot be derived from the name (51 entries). Names are
// matched exactly, case included. Built on first use; read-only afterwards, so safe from any thread.
const std::unordered_map<std::string, VkDef>& VkTable();

// Maps a key name and numeric key code to a virtual key, first rule that applies:
//   1. a name in the key table;
//   2. "Key" + one letter A-Z: the letter's code (0x41-0x5A);
//   3. "Digit" + one digit: the digit's code (0x30-0x39);
//   4. "Numpad" + one digit: 0x60 + digit;
//   5. "F" + a decimal number 1..24: 0x70 + number - 1;
//   6. 1 <= kc <= 255: kc itself.
// Only table entries can be extended. No mapping: std::nullopt.
std::optional<VkDef> vkFromCode(std::string_view name, int64_t kc);

}  // namespace corvane
