// Test helpers for the Windows backend: a top-level window of the test, on a thread of its own, that
// shows a known picture and records the input messages it receives.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Polls until pred holds, every 10 ms, for at most limit; whether it held.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One message the window received.
struct WinEvent {
  UINT msg = 0;
  WPARAM wp = 0;
  LPARAM lp = 0;
};

class TestWindow {
 public:
  struct Options {
    std::wstring title = L"corvane test window";
    int x = 0, y = 0, w = 200, h = 100;  // the client area on the virtual desktop
    bool framed = false;                 // a captioned window instead of a bare popup
    bool topmost = true;
    // The colour (0x00RRGGBB) of client pixel (x, y); null: a plain grey.
    std::function<uint32_t(int x, int y)> pattern;
    // The class cursor (null: the arrow).
    HCURSOR cursor = nullptr;
  };

  // Creates and shows the window and waits until it has painted once; null when it cannot be made.
  static std::unique_ptr<TestWindow> Open(Options o);
  ~TestWindow();

  HWND hwnd() const { return hwnd_; }
  // The input messages so far (keys, characters, buttons, wheel), in order.
  std::vector<WinEvent> Events() const;
  void ClearEvents();
  // Waits until pred holds for the events so far; whether it did within limit.
  bool WaitEvents(const std::function<bool(const std::vector<WinEvent>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The text of the WM_CHAR messages so far, as UTF-16 units.
  std::wstring Chars() const;
  static std::wstring CharsOf(const std::vector<WinEvent>& events);
  // Brings the window to the front and gives it the keyboard; whether it is the foreground window.
  bool Activate();
  // Runs f on the window's thread and waits for it.
  void Run(const std::function<void()>& f);

 private:
  TestWindow() = default;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void run(Options o);

  HWND hwnd_ = nullptr;
  HBITMAP picture_ = nullptr;
  int w_ = 0, h_ = 0;
  DWORD threadId_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<WinEvent> events_;
  bool ready_ = false;
  bool painted_ = false;
};

// UTF-8 of a UTF-16 text, for messages.
std::string Utf8(const std::wstring& w);

}  // namespace corvane::testing
