// The screen guard's view of the Windows desktop: the foreground window, windows shown since the
// previous check, the process list.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/guard_platform.h"
#include "win_test_window.h"

namespace corvane {
namespace {

using testing::TestWindow;

// Gives the running program's file name in the form the guard is expected to report: no folder,
// UTF-8, lower case. The tests compare it directly with the guard's process names.
std::string ownImageName() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
  // kept.
  p = p.substr(p.find_last_of(L"\\/") + 1);
  std::string out = testing::Utf8(p);
  // The lambda takes unsigned char because tolower is undefined for negative values, which the
  // bytes of a non-ASCII name would be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::unique_ptr<TestWindow> openWindow(const std::wstring& title, int x) {
  TestWindow::Options o;
  o.title = title;
  o.framed = true;
  o.topmost = false;
  o.x = x, o.y = 100, o.w = 200, o.h = 120;
  return TestWindow::Open(o);
}

TEST(WindowsGuard, ForegroundTitleAndProcess) {
  auto win = openWindow(L"PayPal - Log in", 100);
  ASSERT_TRUE(win);
  ASSERT_TRUE(win->Activate());
  auto guard = NewWindowsGuardPlatform();
  EXPECT_TRUE(guard->ForegroundKnown());
  const ForegroundInfo fg = guard->ForegroundWindow();
  EXPECT_EQ(fg.title, "PayPal - Log in");
  EXPECT_EQ(fg.process, ownImageName());
  // A title change of the same window is seen by the cheap check too.
  EXPECT_EQ(guard->CheckForeground().fg.title, "PayPal - Log in");
  win->Run([&] { SetWindowTextW(win->hwnd(), L"Bank \u00e9 account"); });
  EXPECT_EQ(guard->CheckForeground().fg.title, "Bank \xC3\xA9 account");
}

TEST(WindowsGuard, LongTitlesAreCutByCharacters) {
  // Each é is one UTF-16 unit but two UTF-8 bytes, so a limit counted in bytes would leave only
  // half the expected characters.
  std::wstring title(600, L'\u00e9');
  auto win = openWindow(title, 150);
  ASSERT_TRUE(win);
  ASSERT_TRUE(win->Activate());
  const std::string got = NewWindowsGuardPlatform()->ForegroundWindow().title;
  EXPECT_EQ(got, testing::Utf8(std::wstring(kMaxTitleChars, L'\u00e9')));
}

TEST(WindowsGuard, WindowsShownSinceThePreviousCheckAreReported) {
  auto guard = NewWindowsGuardPlatform();
  auto first = openWindow(L"already there", 100);
  ASSERT_TRUE(first);
  // This check sets the baseline. The window opened after the guard was created but before any
  // check, and it still counts as already there.
  EXPECT_TRUE(guard->CheckForeground().mapped.empty()) << "the first check reports nothing";
  auto fresh = openWindow(L"Secret - new window", 300);
  ASSERT_TRUE(fresh);
  const ForegroundCheck c = guard->CheckForeground();
  std::vector<std::string> titles;
  // The desktop may show windows of other programs meanwhile, so the titles are searched instead
  // of comparing the whole list.
  for (const ForegroundInfo& m : c.mapped) titles.push_back(m.title);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Secret - new window"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "already there"), titles.end());
  for (const ForegroundInfo& m : c.mapped)
    if (m.title == "Secret - new window") {
      EXPECT_EQ(m.process, ownImageName());
    }
  // The previous check moved the baseline forward, so the same window must not come back.
  EXPECT_TRUE(guard->CheckForeground().mapped.empty()) << "reported once";
}

TEST(WindowsGuard, ProcessListHoldsThisProgramLowerCased) {
  const std::vector<std::string> names = NewWindowsGuardPlatform()->ProcessNames();
  EXPECT_NE(std::find(names.begin(), names.end(), ownImageName()), names.end());
  for (const std::string& n : names) {
    EXPECT_EQ(n.find_first_of("\\/"), std::string::npos) << n;
    EXPECT_TRUE(std::none_of(n.begin(), n.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; })) << n;
  }
}

}  // namespace
}  // namespace corvane
