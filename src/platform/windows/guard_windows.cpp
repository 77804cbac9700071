// The screen guard's view of a Windows desktop: the foreground window, its title and the image of its
// process; the top-level windows that became visible since the previous check; the process list from
// a Toolhelp snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <set>

#include "platform/guard_platform.h"
#include "platform/windows/win_util.h"

namespace corvane {
namespace {

std::string titleOf(HWND hwnd) {
  wchar_t buf[2048];
  const int n = GetWindowTextW(hwnd, buf, int(std::size(buf)));
  if (n <= 0) return "";
  return CleanUtf8(win::Narrow(std::wstring_view(buf, size_t(n))), kMaxTitleChars);
}

std::string processOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return "";
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return "";
  wchar_t path[MAX_PATH * 4];
  DWORD len = DWORD(std::size(path));
  std::string name;
  if (QueryFullProcessImageNameW(p, 0, path, &len)) name = win::LowerBaseName(std::wstring_view(path, len));
  CloseHandle(p);
  return name;
}

ForegroundInfo infoOf(HWND hwnd) {
  if (!hwnd) return {};
  return ForegroundInfo{titleOf(hwnd), processOf(hwnd)};
}

BOOL CALLBACK addVisible(HWND hwnd, LPARAM param) {
  if (IsWindowVisible(hwnd)) reinterpret_cast<std::set<HWND>*>(param)->insert(hwnd);
  return TRUE;
}

class WindowsGuardPlatform : public GuardPlatform {
 public:
  ForegroundInfo ForegroundWindow() override { return infoOf(GetForegroundWindow()); }

  ForegroundCheck CheckForeground() override {
    ForegroundCheck out;
    HWND fg = GetForegroundWindow();
    if (fg != lastFg_ || !fg) {
      lastFg_ = fg;
      lastInfo_ = infoOf(fg);
    } else {
      // The same window: its title may have changed; its process has not.
      lastInfo_.title = titleOf(fg);
    }
    out.fg = lastInfo_;
    std::set<HWND> visible;
    EnumWindows(addVisible, reinterpret_cast<LPARAM>(&visible));
    if (primed_) {
      for (HWND h : visible) {
        if (!shown_.count(h)) out.mapped.push_back(infoOf(h));
      }
    }
    shown_ = std::move(visible);
    primed_ = true;
    return out;
  }

  std::vector<std::string> ProcessNames() override {
    std::vector<std::string> names;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return names;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
      if (pe.th32ProcessID == 0) continue;  // the idle process has no image
      std::string name = win::LowerBaseName(pe.szExeFile);
      if (!name.empty()) names.push_back(std::move(name));
    }
    CloseHandle(snap);
    return names;
  }

 private:
  HWND lastFg_ = nullptr;
  ForegroundInfo lastInfo_;
  std::set<HWND> shown_;
  bool primed_ = false;
};

}  // namespace

std::unique_ptr<GuardPlatform> NewWindowsGuardPlatform() { return std::make_unique<WindowsGuardPlatform>(); }

}  // namespace corvane
