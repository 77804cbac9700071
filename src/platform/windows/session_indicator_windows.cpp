// The session indicator on Windows: a small topmost tool window at the top centre of the primary
// monitor, on a thread of its own, one row per session (a label and a push button). And the desktop
// notification, as a balloon of a notification-area icon.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/session_indicator.h"
#include "platform/windows/win_util.h"

namespace corvane {
namespace {

constexpr int kPad = 8;
constexpr int kRowH = 30;
constexpr int kButtonW = 100;
constexpr int kButtonH = 24;
constexpr int kMinW = 320;
constexpr UINT kShowView = WM_APP + 1;
constexpr int kFirstButtonId = 100;

class WindowsIndicator final : public SessionIndicator {
 public:
  explicit WindowsIndicator(IndicatorDisconnect onDisconnect) : onDisconnect_(std::move(onDisconnect)) {
    thread_ = std::thread([this] { run(); });
  }

  ~WindowsIndicator() override {
    while (!ready_.load()) std::this_thread::yield();
    if (threadId_) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  void Show(IndicatorView view) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = std::move(view);
    }
    while (!ready_.load()) std::this_thread::yield();
    if (hwnd_) PostMessageW(hwnd_, kShowView, 0, 0);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowsIndicator*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      switch (msg) {
        case kShowView:
          self->apply();
          return 0;
        case WM_COMMAND:
          if (HIWORD(wp) == BN_CLICKED) self->clicked(int(LOWORD(wp)) - kFirstButtonId);
          return 0;
        case WM_CLOSE:
          return 0;  // the indicator goes when its sessions do, not by the window's close box
        default: break;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void clicked(int row) {
    if (row < 0 || size_t(row) >= shown_.rows.size() || !onDisconnect_) return;
    onDisconnect_(shown_.rows[size_t(row)].id);
  }

  void apply() {
    IndicatorView view;
    {
      std::lock_guard<std::mutex> lock(mu_);
      view = pending_;
    }
    if (view == shown_) return;
    for (HWND c : children_) DestroyWindow(c);
    children_.clear();
    shown_ = view;
    if (view.rows.empty()) {
      ShowWindow(hwnd_, SW_HIDE);
      return;
    }
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    // The width the longest label needs.
    int labelW = kMinW - 3 * kPad - kButtonW;
    if (HDC dc = GetDC(hwnd_)) {
      HGDIOBJ old = SelectObject(dc, font);
      for (const IndicatorRow& r : view.rows) {
        const std::wstring t = win::Widen(r.label);
        SIZE sz{};
        if (GetTextExtentPoint32W(dc, t.c_str(), int(t.size()), &sz)) labelW = std::max(labelW, int(sz.cx));
      }
      SelectObject(dc, old);
      ReleaseDC(hwnd_, dc);
    }
    const int w = 3 * kPad + labelW + kButtonW;
    const int h = kPad + int(view.rows.size()) * kRowH + kPad / 2;
    HINSTANCE inst = GetModuleHandleW(nullptr);
    const std::wstring button = win::Widen(view.disconnect);
    for (size_t i = 0; i < view.rows.size(); i++) {
      const int y = kPad + int(i) * kRowH;
      HWND label = CreateWindowExW(0, L"STATIC", win::Widen(view.rows[i].label).c_str(),
                                   WS_CHILD | WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE, kPad, y, labelW, kButtonH, hwnd_,
                                   nullptr, inst, nullptr);
      HWND btn = CreateWindowExW(0, L"BUTTON", button.c_str(), WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                                 2 * kPad + labelW, y, kButtonW, kButtonH, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstButtonId + int(i))), inst, nullptr);
      for (HWND c : {label, btn}) {
        if (!c) continue;
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        children_.push_back(c);
      }
    }
    // Top centre of the primary monitor's work area.
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT frame{0, 0, w, h};
    AdjustWindowRectEx(&frame, WS_POPUP | WS_CAPTION, FALSE, WS_EX_TOPMOST | WS_EX_TOOLWINDOW);
    const int fw = frame.right - frame.left, fh = frame.bottom - frame.top;
    SetWindowPos(hwnd_, HWND_TOPMOST, work.left + (work.right - work.left - fw) / 2, work.top, fw, fh,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }

  void run() {
    win::EnsureDpiAware();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    const std::wstring cls = win::Widen(kIndicatorClass);
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);  // fails harmlessly when another indicator registered it
    // A tool window: no taskbar button, not in Alt+Tab; topmost, and never activated by a click so the
    // user's window keeps the keyboard.
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, cls.c_str(),
                                win::Widen(kIndicatorTitle).c_str(), WS_POPUP | WS_CAPTION, 0, 0, kMinW, kRowH,
                                nullptr, nullptr, inst, nullptr);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on
    threadId_ = GetCurrentThreadId();
    if (!hwnd) {
      Logf("session indicator: %s; none is shown", win::SystemErrorText("CreateWindowEx", GetLastError()).c_str());
      ready_ = true;
      return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    hwnd_ = hwnd;
    ready_ = true;
    apply();  // a Show before the window existed
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (IsDialogMessageW(hwnd, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(hwnd);
  }

  IndicatorDisconnect onDisconnect_;
  std::mutex mu_;
  IndicatorView pending_;
  IndicatorView shown_;        // the indicator's thread only
  std::vector<HWND> children_;  // the indicator's thread only
  std::atomic<bool> ready_{false};
  HWND hwnd_ = nullptr;
  DWORD threadId_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SessionIndicator> NewSessionIndicator(const std::string& display, IndicatorDisconnect onDisconnect) {
  (void)display;  // one desktop: the one of this process
  return std::make_unique<WindowsIndicator>(std::move(onDisconnect));
}

Status ShowDesktopNotification(const std::string& summary, const std::string& body) {
  // A balloon needs an icon in the notification area and a window that owns it. Both live on a
  // thread of their own for as long as the balloon may show; the icon goes away with it.
  auto added = std::make_shared<std::promise<Status>>();
  auto result = added->get_future();
  std::thread([added, title = win::Widen(summary), text = win::Widen(body)] {
    HWND owner =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!owner) {
      added->set_value(win::LastError(ErrCode::kUnavailable, "notification window"));
      return;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner;
    nid.uID = 1;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    nid.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32515));
    wcsncpy(nid.szTip, L"Corvane", std::size(nid.szTip) - 1);
    wcsncpy(nid.szInfoTitle, title.c_str(), std::size(nid.szInfoTitle) - 1);
    wcsncpy(nid.szInfo, text.c_str(), std::size(nid.szInfo) - 1);
    nid.dwInfoFlags = NIIF_WARNING;
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      DestroyWindow(owner);
      added->set_value(Unavailable("the notification area took no icon (no shell running?)"));
      return;
    }
    added->set_value(Ok());
    Sleep(10000);  // about as long as the system shows a balloon
    Shell_NotifyIconW(NIM_DELETE, &nid);
    DestroyWindow(owner);
  }).detach();
  return result.get();
}

}  // namespace corvane
