// Pure parts of the X11 input backend: virtual keys to keysyms, text to keysyms, wheel notches.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/x11/input_text.h"
#include "platform/x11/vk_keysym.h"

namespace corvane::x11 {
namespace {

struct VkCase {
  uint16_t vk;
  bool ext;
  uint32_t want;
};
void PrintTo(const VkCase& c, std::ostream* os) { *os << "vk 0x" << std::hex << c.vk << (c.ext ? " ext" : ""); }

class VkToKeysymTest : public ::testing::TestWithParam<VkCase> {};

TEST_P(VkToKeysymTest, Maps) { EXPECT_EQ(VkToKeysym(GetParam().vk, GetParam().ext), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Keys, VkToKeysymTest,
    ::testing::Values(
        // Both sides of the modifiers, whatever the extended flag says for the side-specific codes.
        VkCase{0xA0, false, XK_Shift_L}, VkCase{0xA1, false, XK_Shift_R}, VkCase{0xA2, false, XK_Control_L},
        VkCase{0xA3, true, XK_Control_R}, VkCase{0xA3, false, XK_Control_R}, VkCase{0xA4, false, XK_Alt_L},
        VkCase{0xA5, true, XK_Alt_R},
        // Generic modifier codes pick the side from the extended flag.
        VkCase{0x11, false, XK_Control_L}, VkCase{0x11, true, XK_Control_R}, VkCase{0x12, false, XK_Alt_L},
        VkCase{0x12, true, XK_Alt_R}, VkCase{0x10, false, XK_Shift_L},
        // Windows keys are Super.
        VkCase{0x5B, true, XK_Super_L}, VkCase{0x5C, true, XK_Super_R}, VkCase{0x5D, true, XK_Menu},
        // Extended codes are the navigation block, plain ones the keypad.
        VkCase{0x25, true, XK_Left}, VkCase{0x25, false, XK_KP_Left}, VkCase{0x26, true, XK_Up},
        VkCase{0x28, true, XK_Down}, VkCase{0x27, true, XK_Right}, VkCase{0x21, true, XK_Prior},
        VkCase{0x22, true, XK_Next}, VkCase{0x22, false, XK_KP_Next}, VkCase{0x24, true, XK_Home},
        VkCase{0x23, false, XK_KP_End}, VkCase{0x2D, true, XK_Insert}, VkCase{0x2E, true, XK_Delete},
        VkCase{0x2E, false, XK_KP_Delete}, VkCase{0x0D, false, XK_Return}, VkCase{0x0D, true, XK_KP_Enter},
        // Letters, digits, keypad, function keys up to F24.
        VkCase{0x41, false, XK_a}, VkCase{0x5A, false, XK_z}, VkCase{0x30, false, XK_0}, VkCase{0x39, false, XK_9},
        VkCase{0x60, false, XK_KP_0}, VkCase{0x67, false, XK_KP_7}, VkCase{0x6F, true, XK_KP_Divide},
        VkCase{0x6A, false, XK_KP_Multiply}, VkCase{0x70, false, XK_F1}, VkCase{0x7C, false, XK_F13},
        VkCase{0x87, false, XK_F24},
        // Punctuation keys of a US layout.
        VkCase{0xBA, false, XK_semicolon}, VkCase{0xBB, false, XK_equal}, VkCase{0xC0, false, XK_grave},
        VkCase{0xDE, false, XK_apostrophe}, VkCase{0xE2, false, XK_less},
        // Others from the key table and the browser's numeric codes.
        VkCase{0x08, false, XK_BackSpace}, VkCase{0x09, false, XK_Tab}, VkCase{0x1B, false, XK_Escape},
        VkCase{0x20, false, XK_space}, VkCase{0x2C, true, XK_Print}, VkCase{0x14, false, XK_Caps_Lock},
        VkCase{0x90, true, XK_Num_Lock}, VkCase{0x15, false, XK_Hangul}, VkCase{0x19, false, XK_Hangul_Hanja},
        VkCase{0xAD, false, XF86XK_AudioMute},
        // Codes without a key.
        VkCase{0x00, false, 0}, VkCase{0x07, false, 0}, VkCase{0x88, false, 0}, VkCase{0xFF, false, 0},
        VkCase{0x1234, false, 0}));

TEST(TextKeysymsTest, AccentedEuroAndEmojiEachGiveOneKeysym) {
  // é (Latin-1), € (legacy keysym), 😀 (outside the basic plane: one character, not two halves).
  EXPECT_EQ(TextKeysyms("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<uint32_t>{XK_eacute, XK_EuroSign, 0x0101F600}));
  EXPECT_EQ(TextKeysyms("aZ 9~"), (std::vector<uint32_t>{XK_a, XK_Z, XK_space, XK_9, XK_asciitilde}));
  EXPECT_EQ(TextKeysyms("\xD0\x96"), (std::vector<uint32_t>{0x01000416}));  // Cyrillic Zhe
}

TEST(TextKeysymsTest, LineBreaksAndTabsBecomeKeysAndOtherControlsAreDropped) {
  EXPECT_EQ(TextKeysyms("a\r\nb\rc\nd\te"),
            (std::vector<uint32_t>{XK_a, XK_Return, XK_b, XK_Return, XK_c, XK_Return, XK_d, XK_Tab, XK_e}));
  EXPECT_EQ(TextKeysyms(std::string("x\0\x07\x1b\x7f\xC2\x85y", 9)), (std::vector<uint32_t>{XK_x, XK_y}));
  EXPECT_TRUE(TextKeysyms("").empty());
}

TEST(DecodeUtf8Test, MalformedSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u32string want;
  };
  const Case cases[] = {
      {"ok", U"ok"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\x80", U"\uFFFD"},                     // stray continuation byte
      {"\xC3", U"\uFFFD"},                     // truncated at the end
      {"\xC3(", U"\uFFFD("},                   // truncated before an ASCII byte, which survives
      {"\xC0\xAF", U"\uFFFD"},                 // overlong '/'
      {"\xE0\x80\xAF", U"\uFFFD"},             // overlong, three bytes
      {"\xED\xA0\x80", U"\uFFFD"},             // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD"},         // beyond U+10FFFF
      {"\xFF\xFEz", U"\uFFFD\uFFFDz"},         // bytes that never start a sequence
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUtf8(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(CanonicalKeysymTest, MatchesLegacyAndUnicodeForms) {
  EXPECT_EQ(CanonicalKeysym(XK_eacute), CanonicalKeysym(0x010000E9));
  EXPECT_EQ(CanonicalKeysym(XK_EuroSign), CanonicalKeysym(0x010020AC));
  EXPECT_EQ(CanonicalKeysym(XK_a), CanonicalKeysym(0x01000061));
  EXPECT_NE(CanonicalKeysym(XK_a), CanonicalKeysym(XK_A));
  EXPECT_EQ(CanonicalKeysym(XK_Return), static_cast<uint32_t>(XK_Return));
  EXPECT_NE(CanonicalKeysym(XK_KP_7), CanonicalKeysym(XK_7));  // the keypad's 7 is not the character
}

TEST(WheelAxisTest, CountsNotchesAndCarriesTheRest) {
  struct Step {
    int amount, want;
  };
  const std::vector<std::vector<Step>> runs = {
      {{120, 1}, {-120, -1}, {240, 2}, {-360, -3}},
      {{30, 0}, {30, 0}, {30, 0}, {30, 1}},   // smooth scrolling adds up to one notch
      {{100, 0}, {-100, 0}, {20, 0}},         // turning back cancels what was carried
      {{-60, 0}, {-60, -1}, {-119, 0}, {-1, -1}},
      {{130, 1}, {110, 1}},                   // the 10 left over completes the next notch
      {{2147483647, WheelAxis::kMaxNotches}, {-2147483647 - 1, -WheelAxis::kMaxNotches}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    WheelAxis axis;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      EXPECT_EQ(axis.Take(runs[r][i].amount), runs[r][i].want) << "run " << r << " step " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::x11
