/*
 * Turns a browser key name, with a numeric code as fallback, into a virtual key. Names are looked
 * up in a fixed table first; the regular families (letters, digits, keypad digits, function keys)
 * are computed from their characters, and the numeric code counts only when the name gave nothing.
 * No state changes after the table's first use, so calls need no order or lock.
 */
#include "input/keymap.h"

namespace corvane {

const std::unordered_map<std::string, VkDef>& VkTable() {
  static const std::unordered_map<std::string, VkDef> table = {
      {"Backspace", {0x08, false}},     {"Tab", {0x09, false}},
      {"Enter", {0x0D, false}},         {"NumpadEnter", {0x0D, true}},
      {"ShiftLeft", {0xA0, false}},     {"ShiftRight", {0xA1, false}},
      {"ControlLeft", {0xA2, false}},   {"ControlRight", {0xA3, true}},
      {"AltLeft", {0xA4, false}},       {"AltRight", {0xA5, true}},
      {"Pause", {0x13, false}},         {"CapsLock", {0x14, false}},
      {"Escape", {0x1B, false}},        {"Space", {0x20, false}},
      {"PageUp", {0x21, true}},         {"PageDown", {0x22, true}},
      {"End", {0x23, true}},            {"Home", {0x24, true}},
      {"ArrowLeft", {0x25, true}},      {"ArrowUp", {0x26, true}},
      {"ArrowRight", {0x27, true}},     {"ArrowDown", {0x28, true}},
      {"PrintScreen", {0x2C, true}},    {"Insert", {0x2D, true}},
      {"Delete", {0x2E, true}},         {"MetaLeft", {0x5B, true}},
      {"MetaRight", {0x5C, true}},      {"OSLeft", {0x5B, true}},
      {"OSRight", {0x5C, true}},        {"ContextMenu", {0x5D, true}},
      {"NumpadMultiply", {0x6A, false}}, {"NumpadAdd", {0x6B, false}},
      {"NumpadSubtract", {0x6D, false}}, {"NumpadDecimal", {0x6E, false}},
      {"NumpadDivide", {0x6F, true}},   {"NumLock", {0x90, true}},
      {"ScrollLock", {0x91, false}},    {"Semicolon", {0xBA, false}},
      {"Equal", {0xBB, false}},         {"Comma", {0xBC, false}},
      {"Minus", {0xBD, false}},         {"Period", {0xBE, false}},
      {"Slash", {0xBF, false}},         {"Backquote", {0xC0, false}},
      {"BracketLeft", {0xDB, false}},   {"Backslash", {0xDC, false}},
      {"BracketRight", {0xDD, false}},  {"Quote", {0xDE, false}},
      {"IntlBackslash", {0xE2, false}}, {"Lang1", {0x15, false}},
      {"Lang2", {0x19, false}},
  };
  return table;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<VkDef> vkFromCode(std::string_view name, int64_t kc) {
  const auto& table = VkTable();
  // The table is keyed by std::string, so the view is copied for the lookup.
  if (auto it = table.find(std::string(name)); it != table.end()) return it->second;
  if (name.size() == 4 && name.substr(0, 3) == "Key" && name[3] >= 'A' && name[3] <= 'Z') {
    return VkDef{static_cast<uint16_t>(name[3]), false};
  }
  if (name.size() == 6 && name.substr(0, 5) == "Digit" && isDigit(name[5])) {
    return VkDef{static_cast<uint16_t>(name[5]), false};
  }
  if (name.size() == 7 && name.substr(0, 6) == "Numpad" && isDigit(name[6])) {
    // "Numpad7" gives 0x60 + 7 = 0x67.
    return VkDef{static_cast<uint16_t>(0x60 + (name[6] - '0')), false};
  }
  if ((name.size() == 2 || name.size() == 3) && name[0] == 'F' && isDigit(name[1]) &&
      (name.size() == 2 || isDigit(name[2]))) {
    // One or two digits are read as decimal: "F12" gives 1 * 10 + 2 = 12, hence 0x70 + 11 = 0x7B.
    // "F0" and "F25" parse but fail the range below and fall through to kc.
    const int n = name.size() == 2 ? name[1] - '0' : (name[1] - '0') * 10 + (name[2] - '0');
    if (n >= 1 && n <= 24) return VkDef{static_cast<uint16_t>(0x70 + n - 1), false};
  }
  // The bounds are tested before the cast, so a large kc cannot wrap into a valid-looking code.
  // Passing 0 turns this fallback off, as sendCombo does.
  if (kc >= 1 && kc <= 255) return VkDef{static_cast<uint16_t>(kc), false};
  return std::nullopt;
}

}  // namespace corvane
