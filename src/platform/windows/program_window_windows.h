// The program's own window on Windows: a top-level window titled "Corvane" that holds an embedded
// browser view (WebView2) showing the local interface, or, when the view's runtime is missing or
// cannot start, the user's default browser instead.
//
// The runtime is never linked: it is looked up at run time (the registry keys its installer writes,
// then its install folder), its library loaded with LoadLibraryExW and its environment entry point
// called. WebViewRuntime is that seam; tests put a fake in its place.
//
// Threading: ShowProgramWindow creates the window on the calling thread and runs that thread's message
// loop until the window closes; the view is driven only from that thread. CloseProgramWindow may be
// called from any thread: it posts the close onto the window's thread.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/windows/webview2_com.h"

namespace corvane::win {

inline constexpr wchar_t kProgramWindowTitleW[] = L"Corvane";
inline constexpr int kWindowWidth = 980;
inline constexpr int kWindowHeight = 680;
inline constexpr int kWindowMinWidth = 480;
inline constexpr int kWindowMinHeight = 340;
inline constexpr int kWindowIconResource = 1;
// The view's profile folder inside the data directory.
inline constexpr wchar_t kWebViewProfileFolder[] = L"webview";

// The record FlashWindowEx gets for hwnd when the program's window is brought to the user
// (AttendWindow): the caption and the taskbar button flash until the window comes to the foreground
// (FLASHW_ALL | FLASHW_TIMERNOFG), at the default rate.
FLASHWINFO FlashInfoFor(HWND hwnd);

// What the runtime lookup reads, so that a table of registry states can be tested.
struct RuntimeProbe {
  // The string value name of key under root (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER); empty when absent.
  std::function<std::wstring(HKEY root, const std::wstring& key, const std::wstring& name)> readString;
  std::function<bool(const std::wstring& path)> fileExists;
  // The folder the per-machine runtime is installed under (Program Files (x86)) and the per-user one
  // (the local application-data folder).
  std::wstring machineBase;
  std::wstring userBase;
};
RuntimeProbe SystemRuntimeProbe();

// The runtime library's path: the per-machine install first, then the per-user one. A version value
// that is missing, empty or "0.0.0.0" means not installed; a version whose library file is missing is
// skipped. NotFound when there is none.
Result<std::wstring> FindWebViewRuntime(const RuntimeProbe& probe);

// The runtime as the window uses it.
class WebViewRuntime {
 public:
  virtual ~WebViewRuntime() = default;
  // The runtime library's path, or why there is none.
  virtual Result<std::wstring> Locate() = 0;
  // Starts creating the view's environment with the profile folder; done is called (on this thread,
  // from its message loop) with the outcome. A failing HRESULT means done is never called.
  virtual HRESULT CreateEnvironment(const std::wstring& library, const std::wstring& profileFolder,
                                    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) = 0;
};
// The installed runtime: FindWebViewRuntime with the system's probe, the library loaded once per
// process (from its own folder only) and kept.
std::shared_ptr<WebViewRuntime> SystemWebViewRuntime();

struct ProgramWindowOptions {
  std::string url;
  std::string dataDir;  // the view's profile is dataDir\webview
  bool minimized = false;
  std::shared_ptr<WebViewRuntime> runtime;  // empty: the system's
  // Opens the fallback browser on the address (the caller passes the default browser's opener).
  std::function<Status(const std::string& url)> openBrowser;
  // Called on the window's thread once the view is up and the page requested, with the window; never
  // called when the browser fallback runs.
  std::function<void(HWND)> shown;
  // How long the runtime may take to create its environment and view.
  std::chrono::milliseconds createTimeout{30000};
};

enum class WindowOutcome {
  kClosed,    // the window was shown and has closed
  kFallback,  // the view could not be created: the browser was asked to show the address
};

// Shows the interface: creates the window hidden, creates the view in it, shows it (minimised when
// asked), navigates and runs the message loop until the window closes, then closes the view. When the
// view cannot be created the window is destroyed before anything shows it, "WebView2 not available,
// falling back to browser" is logged and openBrowser opens the address. Returns the browser's error
// in that case, if it failed.
Result<WindowOutcome> ShowProgramWindow(const ProgramWindowOptions& opts);

// Asks the window's own thread to close hwnd (any thread).
void CloseProgramWindow(HWND hwnd);

}  // namespace corvane::win
