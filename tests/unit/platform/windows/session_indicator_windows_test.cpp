// The session indicator window and its Disconnect buttons, on the Windows desktop.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/session_indicator.h"
#include "win_test_window.h"

namespace corvane {
namespace {

HWND findIndicator() { return FindWindowW(L"corvane-indicator", L"Corvane session"); }

struct Child {
  std::wstring cls, text;
  HWND hwnd;
};
BOOL CALLBACK addChild(HWND h, LPARAM p) {
  wchar_t cls[64] = {0}, text[256] = {0};
  GetClassNameW(h, cls, 64);
  GetWindowTextW(h, text, 256);
  reinterpret_cast<std::vector<Child>*>(p)->push_back({cls, text, h});
  return TRUE;
}
std::vector<Child> children(HWND h) {
  std::vector<Child> out;
  EnumChildWindows(h, addChild, reinterpret_cast<LPARAM>(&out));
  return out;
}
size_t countClass(const std::vector<Child>& cs, const wchar_t* cls) {
  size_t n = 0;
  for (const Child& c : cs) n += _wcsicmp(c.cls.c_str(), cls) == 0;
  return n;
}

TEST(WindowsIndicator, RowsShowTopmostAndButtonsNameTheirRow) {
  std::mutex mu;
  std::vector<std::string> clicked;
  auto ind = NewSessionIndicator("", [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    clicked.push_back(id);
  });
  ind->Show(IndicatorView{{{"s1", "Remote session: 203.0.113.9"}, {"s2", "Remote session: \u00e9t\u00e9"}},
                          "Disconnect"});
  HWND h = nullptr;
  ASSERT_TRUE(testing::eventually([&] {
    h = findIndicator();
    return h && IsWindowVisible(h) && countClass(children(h), L"Button") == 2;
  }));
  EXPECT_NE(GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  const std::vector<Child> cs = children(h);
  std::vector<std::wstring> texts;
  for (const Child& c : cs) texts.push_back(c.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Remote session: 203.0.113.9"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Remote session: \u00e9t\u00e9"), texts.end());
  // Near the top of the screen, centred.
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_LT(r.top, 50);
  EXPECT_NEAR((r.left + r.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 2);

  // The second row's button.
  std::vector<HWND> buttons;
  for (const Child& c : cs)
    if (_wcsicmp(c.cls.c_str(), L"Button") == 0) buttons.push_back(c.hwnd);
  ASSERT_EQ(buttons.size(), 2u);
  PostMessageW(buttons[1], BM_CLICK, 0, 0);
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return clicked == std::vector<std::string>{"s2"};
  }));

  // One row left, then none: the window goes.
  ind->Show(IndicatorView{{{"s1", "Remote session: 203.0.113.9"}}, "Disconnect"});
  EXPECT_TRUE(testing::eventually([&] { return countClass(children(h), L"Button") == 1; }));
  ind->Show(IndicatorView{{}, "Disconnect"});
  EXPECT_TRUE(testing::eventually([&] { return !IsWindowVisible(h); }));
  ind.reset();
  EXPECT_EQ(findIndicator(), nullptr);
}

}  // namespace
}  // namespace corvane
