#include "win_test_window.h"

namespace corvane::testing {
namespace {

constexpr UINT kRunFn = WM_APP + 7;
constexpr wchar_t kClass[] = L"CorvaneTestWindow";

}  // namespace

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::unique_ptr<TestWindow> TestWindow::Open(Options o) {
  std::unique_ptr<TestWindow> t(new TestWindow());
  t->thread_ = std::thread([p = t.get(), o] { p->run(o); });
  std::unique_lock<std::mutex> lock(t->mu_);
  t->cv_.wait(lock, [&] { return t->ready_; });
  if (!t->hwnd_) return nullptr;
  const bool painted = t->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return t->painted_; });
  lock.unlock();
  if (!painted) return nullptr;
  return t;
}

TestWindow::~TestWindow() {
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

LRESULT CALLBACK TestWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      HDC mem = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(mem, self->picture_);
      BitBlt(dc, 0, 0, self->w_, self->h_, mem, 0, 0, SRCCOPY);
      SelectObject(mem, old);
      DeleteDC(mem);
      EndPaint(hwnd, &ps);
      GdiFlush();
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->painted_ = true;
      }
      self->cv_.notify_all();
      return 0;
    }
    case WM_KEYDOWN: case WM_KEYUP: case WM_SYSKEYDOWN: case WM_SYSKEYUP: case WM_CHAR:
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL: {
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->events_.push_back({msg, wp, lp});
      }
      self->cv_.notify_all();
      if (msg == WM_CHAR || msg == WM_KEYDOWN || msg == WM_KEYUP) return 0;
      break;
    }
    case kRunFn:
      (*reinterpret_cast<const std::function<void()>*>(lp))();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void TestWindow::run(Options o) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  w_ = o.w;
  h_ = o.h;
  // The picture, drawn once into a DIB section and copied to the window on every WM_PAINT.
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = o.w;
  bi.bmiHeader.biHeight = -o.h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  picture_ = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  auto* px = static_cast<uint32_t*>(bits);
  for (int y = 0; y < o.h; y++)
    for (int x = 0; x < o.w; x++) px[y * o.w + x] = o.pattern ? o.pattern(x, y) : 0x808080;
  const DWORD style = o.framed ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  const DWORD exStyle = o.topmost ? WS_EX_TOPMOST : 0;
  RECT r{o.x, o.y, o.x + o.w, o.y + o.h};
  AdjustWindowRectEx(&r, style, FALSE, exStyle);
  HWND hwnd = CreateWindowExW(exStyle, kClass, o.title.c_str(), style, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, nullptr, nullptr, inst, nullptr);
  if (hwnd) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetClassLongPtrW(hwnd, GCLP_HCURSOR,
                     reinterpret_cast<LONG_PTR>(o.cursor ? o.cursor : LoadCursorW(nullptr, MAKEINTRESOURCEW(32512))));
  }
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  {
    std::lock_guard<std::mutex> lock(mu_);
    hwnd_ = hwnd;
    threadId_ = GetCurrentThreadId();
    ready_ = true;
  }
  cv_.notify_all();
  if (!hwnd) return;
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DeleteObject(picture_);
}

std::vector<WinEvent> TestWindow::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void TestWindow::ClearEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

bool TestWindow::WaitEvents(const std::function<bool(const std::vector<WinEvent>&)>& pred,
                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

std::wstring TestWindow::CharsOf(const std::vector<WinEvent>& events) {
  std::wstring out;
  for (const WinEvent& e : events)
    if (e.msg == WM_CHAR) out.push_back(static_cast<wchar_t>(e.wp));
  return out;
}

std::wstring TestWindow::Chars() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CharsOf(events_);
}

bool TestWindow::Activate() {
  Run([this] {
    SetForegroundWindow(hwnd_);
    SetActiveWindow(hwnd_);
    SetFocus(hwnd_);
  });
  return eventually([this] { return GetForegroundWindow() == hwnd_; });
}

void TestWindow::Run(const std::function<void()>& f) {
  SendMessageW(hwnd_, kRunFn, 0, reinterpret_cast<LPARAM>(&f));
}

}  // namespace corvane::testing
