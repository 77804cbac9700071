// The program window against a fake of the embedded view's runtime: the order of the runtime calls
// when the view comes up, the window's settings, the close request from another thread, and the
// browser fallback for every way the runtime can fail. Wine has no WebView2 runtime, so the real
// runtime's side is not exercised here; the registry lookup is tested on a table of registry states.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "platform/window_attention.h"
#include "platform/windows/program_window_windows.h"
#include "platform/windows/win_util.h"
#include "win_test_window.h"

namespace corvane::win {
namespace {

// Everything the fake runtime was asked, in order.
struct CallLog {
  std::vector<std::string> calls;
  bool has(const std::string& prefix) const {
    for (auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Whether the calls starting with these prefixes happened in this order (others may come between).
  bool inOrder(const std::vector<std::string>& prefixes) const {
    size_t at = 0;
    for (auto& c : calls) {
      if (at < prefixes.size() && c.rfind(prefixes[at], 0) == 0) ++at;
    }
    return at == prefixes.size();
  }
};

std::string narrow(const std::wstring& w) { return Narrow(w); }

// The runtime answers on the thread's message loop, like the real one: queued work runs from a timer.
std::deque<std::function<void()>> pending;
void CALLBACK runPending(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  while (!pending.empty()) {
    auto f = std::move(pending.front());
    pending.pop_front();
    f();
  }
}
void later(std::function<void()> f) {
  pending.push_back(std::move(f));
  SetTimer(nullptr, 0, 1, runPending);
}

template <class I>
class FakeUnknown : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // owned by the test
  ULONG refs = 1;
};

struct FakeSettings final : FakeUnknown<wv2::ICoreWebView2Settings> {
  CallLog* log = nullptr;
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    log->calls.push_back("devtools " + std::to_string(on));
    return S_OK;
  }
};

struct FakeView final : FakeUnknown<wv2::ICoreWebView2> {
  CallLog* log = nullptr;
  FakeSettings* settings = nullptr;
  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override {
    log->calls.push_back("settings");
    settings->AddRef();
    *out = settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    log->calls.push_back("navigate " + narrow(uri));
    return S_OK;
  }
};

struct FakeController final : FakeUnknown<wv2::ICoreWebView2Controller> {
  CallLog* log = nullptr;
  FakeView* view = nullptr;
  RECT bounds{};
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL on) override {
    log->calls.push_back("visible " + std::to_string(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds = r;
    log->calls.push_back("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    log->calls.push_back("focus " + std::to_string(reason));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    log->calls.push_back("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    log->calls.push_back("view");
    view->AddRef();
    *out = view;
    return S_OK;
  }
};

// How the fake runtime behaves.
enum class Fault { kNone, kAbsent, kStartFails, kEnvironmentFails, kControllerFails, kNeverAnswers };

struct FakeEnvironment final : FakeUnknown<wv2::ICoreWebView2Environment> {
  CallLog* log = nullptr;
  Fault fault = Fault::kNone;
  FakeController* controller = nullptr;
  HWND parent = nullptr;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND p, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    parent = p;
    log->calls.push_back("controller");
    done->AddRef();
    later([this, done] {
      if (fault == Fault::kControllerFails) done->Invoke(E_FAIL, nullptr);
      else done->Invoke(S_OK, controller);
      done->Release();
    });
    return S_OK;
  }
};

class FakeRuntime final : public WebViewRuntime {
 public:
  explicit FakeRuntime(Fault f) {
    env.fault = f;
    env.log = controller.log = view.log = settings.log = &log;
    env.controller = &controller;
    controller.view = &view;
    view.settings = &settings;
  }
  Result<std::wstring> Locate() override {
    log.calls.push_back("locate");
    if (env.fault == Fault::kAbsent) return NotFound("the WebView2 runtime is not installed");
    return std::wstring(L"C:\\runtime\\EmbeddedBrowserWebView.dll");
  }
  HRESULT CreateEnvironment(const std::wstring& library, const std::wstring& profile,
                            wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) override {
    log.calls.push_back("environment " + narrow(library) + " " + narrow(profile));
    if (env.fault == Fault::kStartFails) return E_FAIL;
    done->AddRef();
    later([this, done] {
      if (env.fault == Fault::kNeverAnswers) return;  // keeps its reference, as a hung runtime would
      if (env.fault == Fault::kEnvironmentFails) done->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
      else done->Invoke(S_OK, &env);
      done->Release();
    });
    return S_OK;
  }

  CallLog log;
  FakeEnvironment env;
  FakeController controller;
  FakeView view;
  FakeSettings settings;
};

struct ShowRun {
  Result<WindowOutcome> outcome = NotFound("not run");
  std::vector<std::string> opened;  // addresses given to the browser
  bool shown = false;
};

// Shows a window on the fake; inShown runs on the window's thread once the view is up (it closes the
// window unless told otherwise).
ShowRun show(FakeRuntime& rt, std::function<void(HWND)> inShown = nullptr, bool minimized = false,
         Status browser = Ok()) {
  ShowRun r;
  ProgramWindowOptions o;
  o.url = "http://127.0.0.1:5555/?t=abc";
  o.dataDir = "C:\\users\\me\\Corvane";
  o.minimized = minimized;
  o.runtime = std::shared_ptr<WebViewRuntime>(&rt, [](WebViewRuntime*) {});
  o.openBrowser = [&](const std::string& u) {
    r.opened.push_back(u);
    return browser;
  };
  o.createTimeout = std::chrono::milliseconds(500);
  o.shown = [&](HWND hwnd) {
    r.shown = true;
    if (inShown) inShown(hwnd);
    else CloseProgramWindow(hwnd);
  };
  r.outcome = ShowProgramWindow(o);
  return r;
}

TEST(ProgramWindow, ViewComesUpWithTheCallsInOrderAndClosesItsView) {
  FakeRuntime rt(Fault::kNone);
  HWND seen = nullptr;
  ShowRun r = show(rt, [&](HWND hwnd) {
    seen = hwnd;
    CloseProgramWindow(hwnd);
  });
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().text();
  EXPECT_EQ(*r.outcome, WindowOutcome::kClosed);
  EXPECT_TRUE(r.opened.empty());
  EXPECT_EQ(rt.env.parent, seen);
  EXPECT_TRUE(rt.log.inOrder({"locate", "environment C:\\runtime\\EmbeddedBrowserWebView.dll C:\\users\\me\\Corvane\\webview",
                              "controller", "view", "settings", "devtools 0", "visible 1",
                              "navigate http://127.0.0.1:5555/?t=abc", "close"}))
      << ::testing::PrintToString(rt.log.calls);
  EXPECT_FALSE(IsWindow(seen));
}

TEST(ProgramWindow, WindowHasItsTitleSizeAndMinimumAndTheViewFillsIt) {
  FakeRuntime rt(Fault::kNone);
  std::wstring title;
  RECT outer{}, shrunk{}, client{};
  bool visible = false;
  ShowRun r = show(rt, [&](HWND hwnd) {
    wchar_t buf[64] = {};
    GetWindowTextW(hwnd, buf, 64);
    title = buf;
    visible = IsWindowVisible(hwnd);
    GetWindowRect(hwnd, &outer);
    // Asked to shrink below the minimum, the window stops at it.
    SetWindowPos(hwnd, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
    GetWindowRect(hwnd, &shrunk);
    GetClientRect(hwnd, &client);
    CloseProgramWindow(hwnd);
  });
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(title, L"Corvane");
  EXPECT_TRUE(visible);
  EXPECT_EQ(outer.right - outer.left, 980);
  EXPECT_EQ(outer.bottom - outer.top, 680);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_NEAR((outer.left + outer.right) / 2, (work.left + work.right) / 2, 1);
  EXPECT_NEAR((outer.top + outer.bottom) / 2, (work.top + work.bottom) / 2, 1);
  EXPECT_EQ(shrunk.right - shrunk.left, 480);
  EXPECT_EQ(shrunk.bottom - shrunk.top, 340);
  // The view follows the window's client area.
  EXPECT_EQ(rt.controller.bounds.right - rt.controller.bounds.left, client.right - client.left);
  EXPECT_EQ(rt.controller.bounds.bottom - rt.controller.bounds.top, client.bottom - client.top);
}

TEST(ProgramWindow, FocusOnTheWindowGoesToTheView) {
  FakeRuntime rt(Fault::kNone);
  ShowRun r = show(rt, [&](HWND hwnd) {
    SetFocus(nullptr);
    rt.log.calls.clear();
    SetFocus(hwnd);
    CloseProgramWindow(hwnd);
  });
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_TRUE(rt.log.has("focus 0")) << ::testing::PrintToString(rt.log.calls);
}

TEST(ProgramWindow, StartsMinimisedWhenAsked) {
  FakeRuntime rt(Fault::kNone);
  bool iconic = false;
  ShowRun r = show(rt, [&](HWND hwnd) {
    iconic = IsIconic(hwnd);
    CloseProgramWindow(hwnd);
  }, /*minimized=*/true);
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_TRUE(iconic);
}

TEST(ProgramWindow, CloseFromAnotherThreadEndsTheLoop) {
  FakeRuntime rt(Fault::kNone);
  std::thread closer;
  ShowRun r = show(rt, [&](HWND hwnd) { closer = std::thread([hwnd] { CloseProgramWindow(hwnd); }); });
  closer.join();
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(*r.outcome, WindowOutcome::kClosed);
  EXPECT_TRUE(rt.log.has("close"));
}

TEST(ProgramWindow, EveryRuntimeFailureFallsBackToTheBrowserWithNoWindowLeft) {
  struct Case {
    const char* name;
    Fault fault;
    bool controllerAsked;
  };
  const Case cases[] = {
      {"runtime not installed", Fault::kAbsent, false},
      {"entry point fails", Fault::kStartFails, false},
      {"environment fails", Fault::kEnvironmentFails, false},
      {"view fails", Fault::kControllerFails, true},
      {"runtime never answers", Fault::kNeverAnswers, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt(c.fault);
    ShowRun r = show(rt);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().text();
    EXPECT_EQ(*r.outcome, WindowOutcome::kFallback);
    EXPECT_FALSE(r.shown);
    EXPECT_EQ(r.opened, std::vector<std::string>{"http://127.0.0.1:5555/?t=abc"});
    EXPECT_FALSE(HasWindowTitled("Corvane"));
    EXPECT_EQ(rt.log.has("controller"), c.controllerAsked);
    EXPECT_FALSE(rt.log.has("navigate"));
  }
}

TEST(ProgramWindow, FallbackBrowserFailureIsReturned) {
  FakeRuntime rt(Fault::kAbsent);
  ShowRun r = show(rt, nullptr, false, Error(ErrCode::kUnavailable, "no default browser"));
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().text(), "no default browser");
}

TEST(ProgramWindow, FlashInfoFlashesCaptionAndTaskbarUntilForeground) {
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
  FLASHWINFO fi = FlashInfoFor(h);
  EXPECT_EQ(fi.cbSize, 32u);
  EXPECT_EQ(fi.hwnd, h);
  EXPECT_EQ(fi.dwFlags, 15u);
  EXPECT_EQ(fi.uCount, 0u);
  EXPECT_EQ(fi.dwTimeout, 0u);
}

TEST(WebViewRuntimeLookup, RegistryStatesTable) {
  const std::wstring machineKey = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::wstring userKey = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::wstring machineLib = L"C:\\PF86\\Microsoft\\EdgeWebView\\Application\\120.0.1.2\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  const std::wstring userLib = L"C:\\Local\\Microsoft\\EdgeWebView\\Application\\121.0.0.1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  struct Case {
    const char* name;
    std::wstring machineVersion, userVersion;
    std::vector<std::wstring> files;
    std::wstring want;  // empty: not found
  };
  const Case cases[] = {
      {"per-machine install", L"120.0.1.2", L"", {machineLib}, machineLib},
      {"per-user install only", L"", L"121.0.0.1", {userLib}, userLib},
      {"per-machine wins over per-user", L"120.0.1.2", L"121.0.0.1", {machineLib, userLib}, machineLib},
      {"zero version means not installed", L"0.0.0.0", L"", {machineLib}, L""},
      {"version without its library falls to the user's", L"120.0.1.2", L"121.0.0.1", {userLib}, userLib},
      {"a version that is not a plain number is not a folder to trust", L"..\\..\\evil", L"", {}, L""},
      {"nothing installed", L"", L"", {}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeProbe p;
    p.machineBase = L"C:\\PF86";
    p.userBase = L"C:\\Local";
    p.readString = [&](HKEY root, const std::wstring& key, const std::wstring& name) -> std::wstring {
      if (name != L"pv") return L"";
      if (root == HKEY_LOCAL_MACHINE && key == machineKey) return c.machineVersion;
      if (root == HKEY_CURRENT_USER && key == userKey) return c.userVersion;
      return L"";
    };
    p.fileExists = [&](const std::wstring& f) {
      return std::find(c.files.begin(), c.files.end(), f) != c.files.end();
    };
    auto got = FindWebViewRuntime(p);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(ErrCode::kNotFound));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(WebViewRuntimeLookup, WineHasNoRuntimeSoTheSystemLookupFindsNone) {
  // Under Wine (where these tests run on Linux) no WebView2 runtime is installed: the real lookup
  // must say so rather than point at something that is not there.
  auto got = SystemWebViewRuntime()->Locate();
  if (got.has_value()) GTEST_SKIP() << "a WebView2 runtime is installed here: " << Narrow(*got);
  EXPECT_TRUE(got.error().is(ErrCode::kNotFound));
}

}  // namespace
}  // namespace corvane::win
