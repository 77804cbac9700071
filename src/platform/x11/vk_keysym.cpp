/*
 * Looks up an X keysym for a Windows virtual-key code in two stages, with no state kept between
 * calls. VkToKeysym first asks twoKeys, which knows the codes shared by two physical keys and lets
 * the extended flag choose between them. Every other code goes to oneKey, where the flag plays no
 * part: contiguous ranges are computed by offset and the rest come from a switch. No code is
 * handled in both tables, so a new one belongs in exactly one of them.
 */
#include "platform/x11/vk_keysym.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace corvane::x11 {

namespace {

// Codes whose key depends on the extended flag: {plain, extended}.
struct TwoKeys {
  uint32_t plain, extended;
};

// Writes *out only when it returns true; on false the caller's struct stays as it was, so the
// result must be tested before a field is read.
bool twoKeys(uint16_t vk, TwoKeys* out) {
  switch (vk) {
    case 0x0C: *out = {XK_KP_Begin, XK_Clear}; return true;  // VK_CLEAR: keypad 5 without NumLock
    case 0x0D: *out = {XK_Return, XK_KP_Enter}; return true;
    case 0x11: *out = {XK_Control_L, XK_Control_R}; return true;
    case 0x12: *out = {XK_Alt_L, XK_Alt_R}; return true;
    // From here to 0x28, and for 0x2D and 0x2E, the plain variant is the keypad key with NumLock
    // off. Code 0x24 gives XK_KP_Home without the flag and XK_Home with it.
    case 0x21: *out = {XK_KP_Prior, XK_Prior}; return true;
    case 0x22: *out = {XK_KP_Next, XK_Next}; return true;
    case 0x23: *out = {XK_KP_End, XK_End}; return true;
    case 0x24: *out = {XK_KP_Home, XK_Home}; return true;
    case 0x25: *out = {XK_KP_Left, XK_Left}; return true;
    case 0x26: *out = {XK_KP_Up, XK_Up}; return true;
    case 0x27: *out = {XK_KP_Right, XK_Right}; return true;
    case 0x28: *out = {XK_KP_Down, XK_Down}; return true;
    case 0x2D: *out = {XK_KP_Insert, XK_Insert}; return true;
    case 0x2E: *out = {XK_KP_Delete, XK_Delete}; return true;
    default: return false;
  }
}

// Returns 0 for a two-key code such as 0x0D, so it must not be called without asking twoKeys
// first.
uint32_t oneKey(uint16_t vk) {
  // These four ranges rely on both sides numbering the keys consecutively. 0x35 gives XK_0 + 5,
  // which is XK_5, and 0x43 gives XK_a + 2, which is XK_c.
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  // The last code, 0x87, is 23 past 0x70 and so gives XK_F24.
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x03: return XK_Cancel;
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    // The code without a side counts as the left Shift whatever the extended flag says; the right
    // one is reached through 0xA1.
    case 0x10: return XK_Shift_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x15: return XK_Hangul;        // VK_KANA / VK_HANGUL ("Lang1")
    case 0x17: return XK_Hangul_Jeonja; // VK_JUNJA
    case 0x19: return XK_Hangul_Hanja;  // VK_HANJA / VK_KANJI ("Lang2")
    case 0x1B: return XK_Escape;
    case 0x1C: return XK_Henkan;        // VK_CONVERT
    case 0x1D: return XK_Muhenkan;      // VK_NONCONVERT
    case 0x1F: return XK_Mode_switch;   // VK_MODECHANGE
    case 0x20: return XK_space;
    case 0x29: return XK_Select;
    case 0x2A: return XK_Print;
    case 0x2B: return XK_Execute;
    case 0x2C: return XK_Print;  // VK_SNAPSHOT
    case 0x2F: return XK_Help;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x5F: return XF86XK_Sleep;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    // Codes 0xA0 to 0xA5 name their side themselves, so they need no flag, unlike 0x11 and 0x12 in
    // twoKeys.
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xA6: return XF86XK_Back;
    case 0xA7: return XF86XK_Forward;
    case 0xA8: return XF86XK_Refresh;
    case 0xA9: return XF86XK_Stop;
    case 0xAA: return XF86XK_Search;
    case 0xAB: return XF86XK_Favorites;
    case 0xAC: return XF86XK_HomePage;
    case 0xAD: return XF86XK_AudioMute;
    case 0xAE: return XF86XK_AudioLowerVolume;
    case 0xAF: return XF86XK_AudioRaiseVolume;
    case 0xB0: return XF86XK_AudioNext;
    case 0xB1: return XF86XK_AudioPrev;
    case 0xB2: return XF86XK_AudioStop;
    case 0xB3: return XF86XK_AudioPlay;
    case 0xB4: return XF86XK_Mail;
    case 0xB5: return XF86XK_AudioMedia;
    case 0xB6: return XF86XK_Launch0;
    case 0xB7: return XF86XK_Launch1;
    case 0xBA: return XK_semicolon;
    // Punctuation maps to the unshifted symbol: a plus sign is this key with Shift held, not a
    // keysym of its own.
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;  // VK_OEM_102: the extra key beside the left Shift
    default: return 0;
  }
}

}  // namespace

uint32_t VkToKeysym(uint16_t vk, bool ext) {
  TwoKeys two;
  if (twoKeys(vk, &two)) return ext ? two.extended : two.plain;
  return oneKey(vk);
}

}  // namespace corvane::x11
