// Finding the program's window by title and drawing attention to it, on the Windows desktop.
#include <gtest/gtest.h>

#include "platform/window_attention.h"
#include "win_test_window.h"

namespace corvane {
namespace {

using testing::TestWindow;

// Makes a captioned window. Each call uses the same rectangle, so two open windows cover each
// other, and topmost is off so that either can come to the front.
std::unique_ptr<TestWindow> openWindow(const std::wstring& title) {
  TestWindow::Options o;
  o.title = title;
  o.framed = true;
  o.topmost = false;
  o.x = 300, o.y = 200, o.w = 240, o.h = 160;
  return TestWindow::Open(o);
}

TEST(WindowsAttention, MinimizeThenAttendRestoresAndRaises) {
  auto win = openWindow(L"Corvane attention test");
  ASSERT_TRUE(win);
  auto other = openWindow(L"some other window");
  ASSERT_TRUE(other);
  // The other window takes the foreground first, so the last check shows that attending moved it
  // to win.
  ASSERT_TRUE(other->Activate());
  EXPECT_TRUE(HasWindowTitled("Corvane attention test"));
  EXPECT_FALSE(HasWindowTitled("Corvane attention"));  // exact titles only
  ASSERT_TRUE(MinimizeWindow("Corvane attention test"));
  // The window lives on its own thread, so its state is polled. The minimized state has to be seen
  // here, or the restored check below could pass before anything happened.
  EXPECT_TRUE(testing::eventually([&] { return IsIconic(win->hwnd()) != 0; }));
  ASSERT_TRUE(AttendWindow("Corvane attention test"));
  EXPECT_TRUE(testing::eventually([&] { return !IsIconic(win->hwnd()); }));
  EXPECT_TRUE(testing::eventually([&] { return GetForegroundWindow() == win->hwnd(); }));
}

TEST(WindowsAttention, NoSuchWindow) {
  EXPECT_FALSE(HasWindowTitled("no window has this title"));
  EXPECT_FALSE(AttendWindow("no window has this title"));
  EXPECT_FALSE(MinimizeWindow("no window has this title"));
}

TEST(WindowsAttention, TheVisibleOneOfTwoWithTheTitleIsPicked) {
  auto hidden = openWindow(L"twice titled");
  ASSERT_TRUE(hidden);
  // Run waits for the call, so this window is already hidden when the second one with the same
  // title opens.
  hidden->Run([&] { ShowWindow(hidden->hwnd(), SW_HIDE); });
  auto shown = openWindow(L"twice titled");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(MinimizeWindow("twice titled"));
  EXPECT_TRUE(testing::eventually([&] { return IsIconic(shown->hwnd()) != 0; }));
  EXPECT_FALSE(IsIconic(hidden->hwnd()));
}

}  // namespace
}  // namespace corvane
