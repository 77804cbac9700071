// The monitors from EnumDisplayMonitors, and their changes from WM_DISPLAYCHANGE.
#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/log.h"
#include "platform/displays.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_backend.h"

namespace corvane::win {
namespace {

BOOL CALLBACK addMonitor(HMONITOR mon, HDC, LPRECT, LPARAM param) {
  auto* found = reinterpret_cast<std::vector<Display>*>(param);
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(mon, &mi)) return TRUE;
  Display d;
  d.x = mi.rcMonitor.left;
  d.y = mi.rcMonitor.top;
  d.w = mi.rcMonitor.right - mi.rcMonitor.left;
  d.h = mi.rcMonitor.bottom - mi.rcMonitor.top;
  d.primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
  if (d.w > 0 && d.h > 0) found->push_back(d);
  return TRUE;
}

}  // namespace

std::vector<Display> WindowsDisplays() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  EnsureDpiAware();
  std::vector<Display> found;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&found));
  return OrderDisplays(found, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
}

namespace {

constexpr UINT kRecheckMs = 1000;
constexpr UINT_PTR kRecheckTimer = 1;
constexpr wchar_t kWatchClass[] = L"CorvaneDisplayWatch";

using Layout = std::vector<std::tuple<int, int, int, int, bool>>;

Layout layoutNow() {
  Layout out;
  for (const Display& d : WindowsDisplays()) out.emplace_back(d.x, d.y, d.w, d.h, d.primary);
  return out;
}

// A hidden top-level window of its own thread: WM_DISPLAYCHANGE reaches top-level windows only (not
// message-only ones). A timer compares the layout too, for changes that come without the message.
class WindowsDisplayWatch final : public DisplayWatch {
 public:
  explicit WindowsDisplayWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WindowsDisplayWatch() override {
    while (!ready_.load()) std::this_thread::yield();
    if (threadId_) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowsDisplayWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && (msg == WM_DISPLAYCHANGE || (msg == WM_TIMER && wp == kRecheckTimer) ||
                 (msg == WM_SETTINGCHANGE && wp == SPI_SETWORKAREA))) {
      self->check(msg == WM_DISPLAYCHANGE);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void check(bool announced) {
    Layout now = layoutNow();
    const bool changed = announced || now != last_;
    last_ = std::move(now);
    if (changed && changed_) changed_();
  }

  void run() {
    EnsureDpiAware();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = kWatchClass;
    RegisterClassExW(&wc);  // fails harmlessly when another watch registered it
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWatchClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on
    threadId_ = GetCurrentThreadId();
    if (!hwnd) {
      Logf("display watch: %s", SystemErrorText("CreateWindowEx", GetLastError()).c_str());
      ready_ = true;
      return;
    }
    last_ = layoutNow();
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetTimer(hwnd, kRecheckTimer, kRecheckMs, nullptr);
    ready_ = true;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    KillTimer(hwnd, kRecheckTimer);
    DestroyWindow(hwnd);
  }

  std::function<void()> changed_;
  Layout last_;
  std::atomic<bool> ready_{false};
  DWORD threadId_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DisplayWatch> NewWindowsDisplayWatch(std::function<void()> changed) {
  return std::make_unique<WindowsDisplayWatch>(std::move(changed));
}

}  // namespace corvane::win
