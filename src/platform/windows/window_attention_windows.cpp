// Finding the program's top-level window by its exact title, bringing it forward and flashing it.
#include <windows.h>

#include "platform/window_attention.h"
#include "platform/windows/program_window_windows.h"
#include "platform/windows/win_util.h"

namespace corvane {
namespace {

struct Search {
  std::wstring title;
  HWND firstFound = nullptr;
  HWND lastVisible = nullptr;
};

BOOL CALLBACK match(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  const int len = GetWindowTextLengthW(hwnd);
  if (len != int(s->title.size())) return TRUE;
  std::wstring t(size_t(len) + 1, L'\0');
  const int n = GetWindowTextW(hwnd, t.data(), len + 1);
  t.resize(size_t(n > 0 ? n : 0));
  if (t != s->title) return TRUE;
  if (!s->firstFound) s->firstFound = hwnd;
  if (IsWindowVisible(hwnd)) s->lastVisible = hwnd;
  return TRUE;
}

HWND find(const std::string& title) {
  Search s{win::Widen(title)};
  EnumWindows(match, reinterpret_cast<LPARAM>(&s));
  return s.lastVisible ? s.lastVisible : s.firstFound;
}

}  // namespace

bool AttendWindow(const std::string& title) {
  HWND hwnd = find(title);
  if (!hwnd) return false;
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  // The system lets a background process take the foreground only in some cases; where it refuses,
  // the flashing taskbar button is what the user sees.
  SetForegroundWindow(hwnd);
  FLASHWINFO fi = win::FlashInfoFor(hwnd);
  FlashWindowEx(&fi);
  return true;
}

bool MinimizeWindow(const std::string& title) {
  HWND hwnd = find(title);
  if (!hwnd) return false;
  ShowWindow(hwnd, SW_MINIMIZE);
  return true;
}

bool HasWindowTitled(const std::string& title) { return find(title) != nullptr; }

}  // namespace corvane
