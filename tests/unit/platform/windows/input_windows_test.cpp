// The Windows input backend: its pure parts, and SendInput into a window of the test.
#include <gtest/gtest.h>

#include "platform/input.h"
#include "platform/windows/input_windows.h"
#include "win_test_window.h"

namespace corvane::win {
namespace {

using testing::TestWindow;
using testing::WinEvent;

// The table holds codes on both sides of the gaps in the virtual-key range, for example 0x87 is
// accepted and 0x88 is not. 0x100 and 0x1234 show that the whole 16-bit value is judged and not
// just its low byte.
TEST(WindowsKeys, SendableKeys) {
  struct Case {
    uint16_t vk;
    bool sendable;
  };
  const Case cases[] = {
      {0x41, true},  {0x5A, true},  {0x30, true},  {0x0D, true},  {0x10, true},  {0xA0, true},  {0xA5, true},
      {0x5B, true},  {0x70, true},  {0x87, true},  {0xBA, true},  {0xE2, true},  {0x03, true},  {0xFE, true},
      {0xAD, true},  {0x15, true},  {0x19, true},
      // No key: nothing, mouse buttons, reserved and unassigned codes, the text carrier, past a byte.
      {0x00, false}, {0x01, false}, {0x02, false}, {0x04, false}, {0x07, false}, {0x0A, false}, {0x3A, false},
      {0x40, false}, {0x5E, false}, {0x88, false}, {0x8F, false}, {0x97, false}, {0xB8, false}, {0xC1, false},
      {0xDA, false}, {0xE0, false}, {0xE7, false}, {0xE8, false}, {0xFF, false}, {0x100, false}, {0x1234, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSendableKey(c.vk), c.sendable) << "vk 0x" << std::hex << c.vk;
}

TEST(WindowsKeys, KeysThatExistOnlyExtended) {
  // These codes must get the extended flag whatever the caller says. The codes in the second loop
  // must not be forced: 0x0D, for one, is both the main Enter and the keypad's.
  for (uint16_t vk : {0xA3, 0xA5, 0x5B, 0x5C, 0x5D, 0x6F, 0x90, 0x2C, 0xA6, 0xAD, 0xB7})
    EXPECT_TRUE(AlwaysExtended(vk)) << std::hex << vk;
  // Keys with a plain and an extended variant leave the choice to the caller.
  for (uint16_t vk : {0x25, 0x26, 0x2D, 0x2E, 0x24, 0x0D, 0x11, 0x12, 0xA2, 0xA4, 0x41, 0x60})
    EXPECT_FALSE(AlwaysExtended(vk)) << std::hex << vk;
}

// The injected coordinate has to be rounded so that the system's floor lands on the wanted pixel.
// For size 1920 and pixel 1, n must lie in 35..68: 34 * 1920 / 65536 floors to 0, and 69 already
// gives 2.
TEST(WindowsKeys, AbsoluteCoordinatesMapBackToTheSamePixel) {
  // Every pixel of axes of a few sizes and origins comes back as itself under the system's mapping
  // floor(n * size / 65536), and n stays within 0..65535.
  for (int size : {1, 2, 1080, 1920, 2560, 3840 + 1920, 65535}) {
    for (int origin : {0, -1920, 1280}) {
      // The two widest axes, 5760 and 65535, are sampled at every seventh pixel, the others
      // completely.
      for (int p = 0; p < size; p += (size > 5000 ? 7 : 1)) {
        const int n = AbsoluteCoord(origin + p, origin, size);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 65535);
        // An axis of one pixel has nothing to tell apart, so only the range of n is checked there.
        if (size > 1) {
          // The product can reach about 4.29 billion for the largest size, more than a 32-bit int
          // holds, hence the long long.
          ASSERT_EQ(int((long long)n * size / 65536), p) << "size " << size << " pixel " << p;
        }
      }
    }
  }
  // Outside the axis: clamped to its edges.
  EXPECT_EQ(AbsoluteCoord(-5, 0, 1920), 0);
  // A point past the end must give the same value as the last pixel, 1919, and not the one for
  // 1920.
  EXPECT_EQ(AbsoluteCoord(5000, 0, 1920), AbsoluteCoord(1919, 0, 1920));
}

TEST(WindowsKeys, TextBecomesUnicodeUnitsAndKeys) {
  using K = TextKey;
  struct Case {
    const char* name;
    std::string text;
    // In each pair one half is zero: a UTF-16 unit to type comes with key 0, a virtual key to
    // press comes with unit 0.
    std::vector<TextKey> want;
  };
  // For the surrogates, U+1F600 minus 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and
  // its lower ten, 0x200, give 0xDE00. The pair \r\n makes one Enter, as does either character
  // alone. The literal with \x1b is split because the following b would otherwise be read as
  // another hex digit.
  const Case cases[] = {
      {"letters, accent, euro", "aB\xC3\xA9\xE2\x82\xAC", {K{0, 'a'}, K{0, 'B'}, K{0, 0xE9}, K{0, 0x20AC}}},
      {"outside the basic plane: two surrogates", "\xF0\x9F\x98\x80", {K{0, 0xD83D}, K{0, 0xDE00}}},
      {"line ends and tab", "a\r\nb\nc\rd\te",
       {K{0, 'a'}, K{0x0D, 0}, K{0, 'b'}, K{0x0D, 0}, K{0, 'c'}, K{0x0D, 0}, K{0, 'd'}, K{0x09, 0}, K{0, 'e'}}},
      {"other control characters are dropped", std::string("a\x01\x1b" "b\x7f", 5), {K{0, 'a'}, K{0, 'b'}}},
      {"invalid UTF-8 types the replacement character", "a\xFFz", {K{0, 'a'}, K{0, 0xFFFD}, K{0, 'z'}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TextKeys(c.text), c.want) << c.name;
}

// ---- into a window of the test -----------------------------------------------------------------

class WindowsInput : public ::testing::Test {
 protected:
  // Injected keys go to the foreground window, so a window that did not come to the front ends the
  // setup here. The events are cleared last, so that each test sees only the messages its own
  // input causes.
  void SetUp() override {
    TestWindow::Options o;
    o.title = L"input target";
    o.x = 200, o.y = 150, o.w = 400, o.h = 300;
    win_ = TestWindow::Open(o);
    ASSERT_TRUE(win_);
    ASSERT_TRUE(win_->Activate()) << "the test window did not come to the front";
    WindowsInputOptions opts;
    opts.unitPause = std::chrono::milliseconds(0);
    auto in = NewWindowsInputInjector(opts);
    ASSERT_TRUE(in.has_value());
    in_ = std::move(*in);
    win_->ClearEvents();
  }

  static size_t count(const std::vector<WinEvent>& ev, UINT msg) {
    size_t n = 0;
    for (const WinEvent& e : ev) n += e.msg == msg;
    return n;
  }

  // Members are destroyed in reverse order, so the injector goes before the window, and whatever
  // it still holds down is released while the window exists.
  std::unique_ptr<TestWindow> win_;
  std::unique_ptr<InputInjector> in_;
};

TEST_F(WindowsInput, TypedTextArrivesAsCharacters) {
  // "aBé€" and a character outside the basic plane, which arrives as its two surrogates.
  ASSERT_TRUE(in_->TypeText("aB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").has_value());
  const std::wstring want = L"aB\u00e9\u20ac\xD83D\xDE00";
  // The wait ends on the number of units, six here, and not on their content, so wrong characters
  // show up in the comparison below instead of as a timeout.
  EXPECT_TRUE(win_->WaitEvents([&](const std::vector<WinEvent>& ev) { return TestWindow::CharsOf(ev).size() >= want.size(); }));
  EXPECT_EQ(testing::Utf8(win_->Chars()), testing::Utf8(want));
}

TEST_F(WindowsInput, VirtualKeysArriveAsKeyMessages) {
  // The second argument is the extended flag, the third is true for a press and false for a
  // release.
  ASSERT_TRUE(in_->KeyEvent(0x41, false, true).has_value());   // A
  ASSERT_TRUE(in_->KeyEvent(0x41, false, false).has_value());
  ASSERT_TRUE(in_->KeyEvent(0x25, true, true).has_value());    // Left arrow, the navigation block's
  ASSERT_TRUE(in_->KeyEvent(0x25, true, false).has_value());
  ASSERT_TRUE(in_->KeyEvent(0x0D, false, true).has_value());   // Enter
  ASSERT_TRUE(in_->KeyEvent(0x0D, false, false).has_value());
  // The release of Enter is the last input sent, so once the third WM_KEYUP is in, the messages
  // before it have been recorded too.
  ASSERT_TRUE(win_->WaitEvents([](const std::vector<WinEvent>& ev) { return count(ev, WM_KEYUP) >= 3; }));
  std::vector<std::pair<UINT, WPARAM>> keys;
  bool leftExtended = false;
  for (const WinEvent& e : win_->Events()) {
    if (e.msg == WM_KEYDOWN || e.msg == WM_KEYUP) keys.emplace_back(e.msg, e.wp);
    // Bit 24 of lParam marks an extended key. The keypad's 4 without Num Lock also reports 0x25,
    // and only this bit tells the two apart.
    if (e.msg == WM_KEYDOWN && e.wp == 0x25) leftExtended = (e.lp & (1 << 24)) != 0;
  }
  const std::vector<std::pair<UINT, WPARAM>> want = {{WM_KEYDOWN, 0x41}, {WM_KEYUP, 0x41}, {WM_KEYDOWN, 0x25},
                                                     {WM_KEYUP, 0x25},   {WM_KEYDOWN, 0x0D}, {WM_KEYUP, 0x0D}};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(leftExtended);
  // A without Shift types a lower-case letter; Enter types a carriage return.
  EXPECT_EQ(testing::Utf8(win_->Chars()), "a\r");
}

// A refused press leaves nothing held down, so the matching release has nothing to undo and
// reports success. A caller can release every key it tried to press without handling an error.
TEST_F(WindowsInput, UnknownKeysAreRefusedOnPressOnly) {
  auto st = in_->KeyEvent(0x07, false, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCode::kInvalidArgument));
  EXPECT_TRUE(in_->KeyEvent(0x07, false, false).has_value());
}

TEST_F(WindowsInput, PointerLandsOnTheExactPixel) {
  // The corners of the virtual desktop, its middle, and pixels around the window.
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The window covers x 200..599 and y 150..449, so (201, 151) is just inside its top left corner
  // and (599, 449) is its last pixel. The desktop's last pixel is likewise origin plus size minus
  // 1.
  const POINT points[] = {{vx, vy},           {vx + 1, vy + 1},           {201, 151},
                          {599, 449},         {vx + vw - 1, vy + vh - 1}, {vx + vw / 2, vy + vh / 2},
                          {vx + vw - 3, 777 % vh}};
  for (const POINT& p : points) {
    ASSERT_TRUE(in_->MouseMove(p.x, p.y).has_value());
    POINT got{};
    // The position is polled because the move may take effect only after the call returns. The
    // lambda fills got on each try, so a failure prints the last position seen.
    EXPECT_TRUE(testing::eventually([&] { return GetCursorPos(&got) && got.x == p.x && got.y == p.y; }))
        << "wanted " << p.x << "," << p.y << " got " << got.x << "," << got.y;
  }
}

TEST_F(WindowsInput, ClicksAndWheelReachTheWindowUnderThePointer) {
  // Client (30, 40) of the window at (200, 150).
  ASSERT_TRUE(in_->MouseButton(0, true, 230, 190).has_value());
  ASSERT_TRUE(in_->MouseButton(0, false, 230, 190).has_value());
  ASSERT_TRUE(in_->MouseButton(2, true, 231, 191).has_value());
  ASSERT_TRUE(in_->MouseButton(2, false, 231, 191).has_value());
  // The call succeeds without effect; the comparison of the whole message list at the end would
  // show any message it caused.
  ASSERT_TRUE(in_->MouseButton(7, true, 231, 191).has_value()) << "other buttons inject nothing";
  // The first argument is the horizontal amount, the second the vertical. A wheel notch is 120, so
  // this is two notches, and the sign has to reach the window unchanged.
  ASSERT_TRUE(in_->MouseWheel(0, 240).has_value());
  ASSERT_TRUE(in_->MouseWheel(-120, 0).has_value());
  ASSERT_TRUE(win_->WaitEvents([](const std::vector<WinEvent>& ev) {
    return count(ev, WM_RBUTTONUP) >= 1 && count(ev, WM_MOUSEWHEEL) >= 1 && count(ev, WM_MOUSEHWHEEL) >= 1;
  })) << win_->Events().size() << " events";
  std::vector<UINT> order;
  for (const WinEvent& e : win_->Events()) {
    order.push_back(e.msg);
    if (e.msg == WM_LBUTTONDOWN) {
      // The two halves of lParam are signed 16-bit client coordinates, so they are cast to short
      // before comparing: 230 - 200 = 30 and 190 - 150 = 40.
      EXPECT_EQ(short(LOWORD(e.lp)), 30);
      EXPECT_EQ(short(HIWORD(e.lp)), 40);
    }
    if (e.msg == WM_MOUSEWHEEL) {
      EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(e.wp), 240);
    }
    if (e.msg == WM_MOUSEHWHEEL) {
      EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(e.wp), -120);
    }
  }
  const std::vector<UINT> want = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MOUSEWHEEL,
                                  WM_MOUSEHWHEEL};
  EXPECT_EQ(order, want);
}

TEST_F(WindowsInput, HeldKeysAndButtonsAreReleasedWithTheInjector) {
  ASSERT_TRUE(in_->KeyEvent(0x10, false, true).has_value());  // Shift
  ASSERT_TRUE(in_->MouseButton(0, true, 250, 200).has_value());
  // The button was pressed after Shift. Waiting for its message makes sure that the releases seen
  // later answer presses that really arrived.
  ASSERT_TRUE(win_->WaitEvents([](const std::vector<WinEvent>& ev) { return count(ev, WM_LBUTTONDOWN) == 1; }));
  // Nothing else is sent from here on, so the key-up and button-up below can only come from the
  // injector's destruction.
  in_.reset();
  EXPECT_TRUE(win_->WaitEvents([](const std::vector<WinEvent>& ev) {
    return count(ev, WM_KEYUP) == 1 && count(ev, WM_LBUTTONUP) == 1;
  }));
  // The high bit tells whether the key is down now. It is checked besides the window's messages
  // because a Shift left down would also change the input of later tests.
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
}

}  // namespace
}  // namespace corvane::win
