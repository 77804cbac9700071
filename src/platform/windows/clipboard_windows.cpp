// The Windows clipboard as text (CF_UNICODETEXT), through a hidden message-only window of a thread of
// its own: the window is the clipboard's owner after SetText, hears every change of the clipboard
// (AddClipboardFormatListener) and runs the jobs of GetText and SetText, one at a time.
#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/strings.h"
#include "platform/clipboard.h"
#include "platform/common/clipboard_jobs.h"
#include "platform/windows/win_util.h"

namespace corvane {
namespace {

constexpr UINT kRunJobs = WM_APP + 1;
constexpr wchar_t kClipClass[] = L"CorvaneClipboard";

class WindowsClipboard final : public Clipboard {
 public:
  explicit WindowsClipboard(WindowsClipboardOptions opts) : opts_(opts) {}

  ~WindowsClipboard() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  Status Start() {
    std::promise<Status> opened;
    auto fut = opened.get_future();
    thread_ = std::thread([this, &opened] { run(opened); });
    Status st = fut.get();
    if (!st.has_value()) thread_.join();
    return st;
  }

  // The system's number counts every change of the clipboard's content; the window's change notices
  // are added so that a change the system counts late is seen as soon as the window hears of it.
  uint32_t SequenceNumber() override { return GetClipboardSequenceNumber() + (updates_.load() << 16); }

  Result<std::string> GetText() override { return jobs_.Get(); }
  Status SetText(std::string_view text) override { return jobs_.Set(text); }

 private:

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowsClipboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      switch (msg) {
        case WM_CLIPBOARDUPDATE:
          self->updates_++;
          return 0;
        case kRunJobs:
          self->runJobs();
          return 0;
        case WM_CLOSE:
          DestroyWindow(hwnd);
          return 0;
        case WM_DESTROY:
          RemoveClipboardFormatListener(hwnd);
          PostQuitMessage(0);
          return 0;
        default: break;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void run(std::promise<Status>& opened) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = kClipClass;
    RegisterClassExW(&wc);  // fails harmlessly when another clipboard registered it
    HWND hwnd = CreateWindowExW(0, kClipClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    if (!hwnd) {
      opened.set_value(win::LastError(ErrCode::kUnavailable, "clipboard window"));
      return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (!AddClipboardFormatListener(hwnd)) {
      Logf("clipboard: %s; changes are seen by the sequence number only",
           win::SystemErrorText("AddClipboardFormatListener", GetLastError()).c_str());
    }
    hwnd_ = hwnd;
    opened.set_value(Ok());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // Jobs that came after the window closed get an answer all the same.
    jobs_.Close("clipboard closed");
  }

  void runJobs() {
    while (jobs_.RunNext([this] { return getText(); }, [this](std::string text) { return setText(text); })) {
    }
  }

  // Another program may hold the clipboard open for a moment; it is asked again until the deadline.
  Status open() {
    const auto until = std::chrono::steady_clock::now() + opts_.openTimeout;
    for (;;) {
      if (OpenClipboard(hwnd_)) return Ok();
      const DWORD err = GetLastError();
      if (std::chrono::steady_clock::now() >= until) {
        return Error(ErrCode::kDeadlineExceeded, win::SystemErrorText("OpenClipboard", err));
      }
      Sleep(10);
    }
  }

  Result<std::string> getText() {
    RETURN_IF_ERROR(open());
    Result<std::string> out = NotFound("the clipboard holds no text");
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
        const size_t units = GlobalSize(h) / sizeof(wchar_t);
        size_t n = 0;
        while (n < units && p[n] != L'\0') n++;
        // Each UTF-16 unit gives at most 3 bytes of UTF-8: most texts need no exact count.
        if (n * 3 > opts_.maxBytes) {
          const int bytes = WideCharToMultiByte(CP_UTF8, 0, p, int(n), nullptr, 0, nullptr, nullptr);
          if (bytes < 0 || size_t(bytes) > opts_.maxBytes) {
            out = Error(ErrCode::kResourceExhausted,
                        StrFormat("clipboard text of %d bytes is over the %llu-byte limit", bytes, static_cast<unsigned long long>(opts_.maxBytes)));
            GlobalUnlock(h);
            CloseClipboard();
            return out;
          }
        }
        out = win::Narrow(std::wstring_view(p, n));
        GlobalUnlock(h);
      } else {
        out = win::LastError(ErrCode::kDataLoss, "clipboard text");
      }
    }
    CloseClipboard();
    return out;
  }

  Status setText(const std::string& text) {
    const std::wstring w = win::Widen(text);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    if (!h) return Error(ErrCode::kResourceExhausted, "out of memory for the clipboard text");
    auto* p = static_cast<wchar_t*>(GlobalLock(h));
    std::copy(w.begin(), w.end(), p);
    p[w.size()] = L'\0';
    GlobalUnlock(h);
    if (Status st = open(); !st.has_value()) {
      GlobalFree(h);
      return st;
    }
    Status st = Ok();
    if (!EmptyClipboard()) {
      st = win::LastError(ErrCode::kUnavailable, "EmptyClipboard");
      GlobalFree(h);
    } else if (!SetClipboardData(CF_UNICODETEXT, h)) {
      st = win::LastError(ErrCode::kUnavailable, "SetClipboardData");
      GlobalFree(h);
    }
    CloseClipboard();
    return st;
  }

  WindowsClipboardOptions opts_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::atomic<uint32_t> updates_{0};
  ClipboardJobs jobs_{[this] { PostMessageW(hwnd_, kRunJobs, 0, 0); }};
};

}  // namespace

Result<std::unique_ptr<Clipboard>> NewWindowsClipboard(const WindowsClipboardOptions& opts) {
  auto c = std::make_unique<WindowsClipboard>(opts);
  RETURN_IF_ERROR(c->Start());
  return std::unique_ptr<Clipboard>(std::move(c));
}

}  // namespace corvane
