#include "input/keymap.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Case {
  const char* name;
  int64_t kc;
  std::optional<VkDef> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.name << "\" kc " << c.kc; }

class VkFromCodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(VkFromCodeTest, Maps) {
  const Case& c = GetParam();
  auto got = vkFromCode(c.name, c.kc);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(got->vk, c.want->vk);
    EXPECT_EQ(got->ext, c.want->ext);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VkFromCodeTest,
    ::testing::Values(
        // Table entries, including the ones whose flag or code is easy to get wrong.
        Case{"ArrowLeft", 0, VkDef{0x25, true}}, Case{"Enter", 0, VkDef{0x0D, false}},
        Case{"NumpadEnter", 0, VkDef{0x0D, true}}, Case{"ControlLeft", 0, VkDef{0xA2, false}},
        Case{"ControlRight", 0, VkDef{0xA3, true}}, Case{"AltRight", 0, VkDef{0xA5, true}},
        Case{"ShiftRight", 0, VkDef{0xA1, false}}, Case{"OSLeft", 0, VkDef{0x5B, true}},
        Case{"MetaRight", 0, VkDef{0x5C, true}}, Case{"NumpadDivide", 0, VkDef{0x6F, true}},
        Case{"NumpadMultiply", 0, VkDef{0x6A, false}}, Case{"NumLock", 0, VkDef{0x90, true}},
        Case{"IntlBackslash", 0, VkDef{0xE2, false}}, Case{"Lang1", 0, VkDef{0x15, false}},
        Case{"Lang2", 0, VkDef{0x19, false}}, Case{"Quote", 0, VkDef{0xDE, false}},
        // The table wins over the numeric code.
        Case{"Delete", 65, VkDef{0x2E, true}},
        // Letters, digits, keypad digits, function keys.
        Case{"KeyA", 0, VkDef{0x41, false}}, Case{"KeyZ", 0, VkDef{0x5A, false}},
        Case{"Digit0", 0, VkDef{0x30, false}}, Case{"Digit9", 0, VkDef{0x39, false}},
        Case{"Numpad0", 0, VkDef{0x60, false}}, Case{"Numpad7", 0, VkDef{0x67, false}},
        Case{"F1", 0, VkDef{0x70, false}}, Case{"F13", 0, VkDef{0x7C, false}}, Case{"F24", 0, VkDef{0x87, false}},
        // Near misses fall through to the numeric code.
        Case{"Keya", 0, std::nullopt}, Case{"KeyAB", 0, std::nullopt}, Case{"arrowleft", 0, std::nullopt},
        Case{"Digit", 0, std::nullopt}, Case{"NumpadX", 0, std::nullopt}, Case{"F0", 0, std::nullopt},
        Case{"F25", 0, std::nullopt}, Case{"F", 0, std::nullopt}, Case{"F1a", 0, std::nullopt},
        Case{"F100", 0, std::nullopt}, Case{"F25", 112, VkDef{112, false}},
        // Numeric fallback: 1..255 only.
        Case{"Unidentified", 229, VkDef{229, false}}, Case{"", 1, VkDef{1, false}}, Case{"", 255, VkDef{255, false}},
        Case{"Unidentified", 0, std::nullopt}, Case{"", 256, std::nullopt}, Case{"", -1, std::nullopt},
        Case{"", int64_t{1} << 40, std::nullopt}));

TEST(VkTableTest, HasTheFiftyOneNamedKeysWithTheirFlags) {
  const auto& t = VkTable();
  EXPECT_EQ(t.size(), 51u);
  // A flag flipped anywhere in the table changes this count (the cases above check the tricky ones).
  int extended = 0;
  for (const auto& [name, def] : t) extended += def.ext ? 1 : 0;
  EXPECT_EQ(extended, 21);
}

}  // namespace
}  // namespace corvane
