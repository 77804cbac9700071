// The program window with its embedded browser view, and the fallback to the default browser.
#include "platform/windows/program_window_windows.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "platform/windows/win_util.h"

namespace corvane::win {
namespace {

using namespace std::chrono;

constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr wchar_t kWindowClass[] = L"CorvaneProgramWindow";
constexpr wchar_t kRuntimeClient[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A completion handler: a COM object whose Invoke calls fn. The runtime holds references to it, and
// may call it after the window gave up waiting, so fn holds what it needs by shared pointer.
template <class Iface, class Arg>
class Handler final : public Iface {
 public:
  Handler(const GUID& iid, std::function<HRESULT(HRESULT, Arg*)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, kIidUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* arg) override { return fn_(result, arg); }

 private:
  GUID iid_;
  std::function<HRESULT(HRESULT, Arg*)> fn_;
  std::atomic<ULONG> refs_{1};
};

using EnvironmentHandler = Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   wv2::ICoreWebView2Environment>;
using ControllerHandler = Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  wv2::ICoreWebView2Controller>;

// One window's state, shared by its window procedure and the runtime's handlers (all on one thread).
struct WindowState {
  enum Stage { kCreating, kReady, kFailed, kAbandoned };
  HWND hwnd = nullptr;
  Stage stage = kCreating;
  std::string failure;
  bool destroyed = false;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;

  void fail(std::string why) {
    if (stage == kCreating) {
      stage = kFailed;
      failure = std::move(why);
    }
  }
  void resize() {
    if (!controller || !hwnd) return;
    RECT r{};
    GetClientRect(hwnd, &r);
    controller->put_Bounds(r);
  }
  void closeView() {
    if (view) view->Release();
    view = nullptr;
    if (controller) {
      controller->Close();
      controller->Release();
    }
    controller = nullptr;
  }
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* st = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!st) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize.x = kWindowMinWidth;
      mm->ptMinTrackSize.y = kWindowMinHeight;
      return 0;
    }
    case WM_SIZE:
      st->resize();
      return 0;
    case WM_SETFOCUS:
      // The keyboard goes to the page whenever the window has the focus.
      if (st->controller) st->controller->MoveFocus(wv2::kMoveFocusProgrammatic);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_NCDESTROY:
      st->destroyed = true;
      st->hwnd = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool registerClass() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = self;
    wc.hIcon = LoadIconW(self, MAKEINTRESOURCEW(kWindowIconResource));
    if (!wc.hIcon) wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    ok = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  });
  return ok;
}

// Centred on the primary screen's work area.
RECT initialPlacement() {
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + ((work.right - work.left) - kWindowWidth) / 2;
  const int y = work.top + ((work.bottom - work.top) - kWindowHeight) / 2;
  return RECT{x, y, x + kWindowWidth, y + kWindowHeight};
}

void pumpPending() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

std::wstring readRegistryString(HKEY root, const std::wstring& key, const std::wstring& name) {
  DWORD bytes = 0;
  if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return L"";
  }
  std::wstring v(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = DWORD(v.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, v.data(), &bytes) != ERROR_SUCCESS) {
    return L"";
  }
  v.resize(wcsnlen(v.c_str(), v.size()));
  return v;
}

std::wstring environmentFolder(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// A version text as the runtime's installer writes it: digits and dots only (it becomes a folder name).
bool plainVersion(const std::wstring& v) {
  if (v.empty() || v == L"0.0.0.0") return false;
  for (wchar_t c : v) {
    if (!(c == L'.' || (c >= L'0' && c <= L'9'))) return false;
  }
  return v.find(L"..") == std::wstring::npos;
}

class SystemRuntime final : public WebViewRuntime {
 public:
  Result<std::wstring> Locate() override { return FindWebViewRuntime(SystemRuntimeProbe()); }

  HRESULT CreateEnvironment(const std::wstring& library, const std::wstring& profileFolder,
                            wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!module_) {
      // Its own folder and the system's only: never the working folder or PATH.
      module_ = LoadLibraryExW(library.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!module_) return HRESULT_FROM_WIN32(GetLastError());
    }
    auto create = reinterpret_cast<wv2::CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, wv2::kCreateEnvironmentExport)));
    if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return create(TRUE, 0, profileFolder.c_str(), nullptr, done);
  }

 private:
  std::mutex mu_;
  HMODULE module_ = nullptr;  // kept for the life of the process, as the view's code runs from it
};

}  // namespace

FLASHWINFO FlashInfoFor(HWND hwnd) {
  FLASHWINFO fi{};
  fi.cbSize = sizeof fi;
  fi.hwnd = hwnd;
  fi.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  fi.uCount = 0;
  fi.dwTimeout = 0;
  return fi;
}

RuntimeProbe SystemRuntimeProbe() {
  RuntimeProbe p;
  p.readString = readRegistryString;
  p.fileExists = [](const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  p.machineBase = environmentFolder(L"ProgramFiles(x86)");
  p.userBase = environmentFolder(L"LOCALAPPDATA");
  return p;
}

Result<std::wstring> FindWebViewRuntime(const RuntimeProbe& probe) {
  struct Place {
    HKEY root;
    std::wstring key;
    const std::wstring* base;
  };
  const std::wstring client = kRuntimeClient;
  const Place places[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + client, &probe.machineBase},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + client, &probe.machineBase},
      {HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + client, &probe.userBase},
  };
  for (const Place& p : places) {
    if (p.base->empty()) continue;
    std::wstring version = probe.readString(p.root, p.key, L"pv");
    if (!plainVersion(version)) continue;
    std::wstring lib = *p.base + L"\\Microsoft\\EdgeWebView\\Application\\" + version +
                       L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    if (probe.fileExists(lib)) return lib;
  }
  return NotFound("the WebView2 runtime is not installed");
}

std::shared_ptr<WebViewRuntime> SystemWebViewRuntime() {
  static std::shared_ptr<WebViewRuntime> runtime = std::make_shared<SystemRuntime>();
  return runtime;
}

void CloseProgramWindow(HWND hwnd) { PostMessageW(hwnd, WM_CLOSE, 0, 0); }

Result<WindowOutcome> ShowProgramWindow(const ProgramWindowOptions& opts) {
  // The view needs a single-threaded apartment on its thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct ComScope {
    bool on;
    ~ComScope() {
      if (on) CoUninitialize();
    }
  } comScope{SUCCEEDED(com)};

  auto st = std::make_shared<WindowState>();
  if (!registerClass()) st->fail(SystemErrorText("register the window class", GetLastError()));
  if (st->stage == WindowState::kCreating) {
    RECT r = initialPlacement();
    st->hwnd = CreateWindowExW(0, kWindowClass, kProgramWindowTitleW, WS_OVERLAPPEDWINDOW, r.left, r.top,
                               r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                               st.get());
    if (!st->hwnd) st->fail(SystemErrorText("create the window", GetLastError()));
  }

  std::shared_ptr<WebViewRuntime> runtime = opts.runtime ? opts.runtime : SystemWebViewRuntime();
  Result<std::wstring> library = NotFound("no window");
  if (st->stage == WindowState::kCreating) {
    library = runtime->Locate();
    if (!library.has_value()) st->fail(library.error().text());
  }
  if (st->stage == WindowState::kCreating) {
    auto onController = [st](HRESULT hr, wv2::ICoreWebView2Controller* c) -> HRESULT {
      if (st->stage != WindowState::kCreating) {
        // Too late: the browser already shows the address.
        if (SUCCEEDED(hr) && c) c->Close();
        return S_OK;
      }
      if (FAILED(hr) || !c) {
        st->fail(HresultText("create the view", FAILED(hr) ? hr : E_POINTER));
        return S_OK;
      }
      c->AddRef();
      st->controller = c;
      HRESULT got = c->get_CoreWebView2(&st->view);
      if (FAILED(got) || !st->view) {
        st->fail(HresultText("get the view", FAILED(got) ? got : E_POINTER));
        return S_OK;
      }
      wv2::ICoreWebView2Settings* settings = nullptr;
      if (SUCCEEDED(st->view->get_Settings(&settings)) && settings) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->Release();
      }
      st->stage = WindowState::kReady;
      return S_OK;
    };
    auto onEnvironment = [st, onController](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
      if (st->stage != WindowState::kCreating) return S_OK;
      if (FAILED(hr) || !env) {
        st->fail(HresultText("create the view's environment", FAILED(hr) ? hr : E_POINTER));
        return S_OK;
      }
      auto* handler = new ControllerHandler(wv2::kIidControllerCompletedHandler, onController);
      HRESULT started = env->CreateCoreWebView2Controller(st->hwnd, handler);
      handler->Release();
      if (FAILED(started)) st->fail(HresultText("create the view", started));
      return S_OK;
    };
    std::wstring profile = Widen(opts.dataDir) + L"\\" + kWebViewProfileFolder;
    auto* handler = new EnvironmentHandler(wv2::kIidEnvironmentCompletedHandler, onEnvironment);
    HRESULT started = runtime->CreateEnvironment(*library, profile, handler);
    handler->Release();
    if (FAILED(started)) st->fail(HresultText("start the WebView2 runtime", started));
  }

  // The runtime answers through this thread's message loop.
  const auto deadline = steady_clock::now() + opts.createTimeout;
  while (st->stage == WindowState::kCreating) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      st->fail("the WebView2 runtime did not create the view in time");
      break;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    pumpPending();
  }

  if (st->stage != WindowState::kReady) {
    Logf("webview: %s", st->failure.c_str());
    st->stage = WindowState::kAbandoned;
    st->closeView();
    if (st->hwnd) DestroyWindow(st->hwnd);
    pumpPending();
    Logf("WebView2 not available, falling back to browser");
    if (!opts.openBrowser) return Error(ErrCode::kUnavailable, "no browser to show the interface in");
    if (Status opened = opts.openBrowser(opts.url); !opened.has_value()) return opened.error();
    return WindowOutcome::kFallback;
  }

  st->controller->put_IsVisible(TRUE);
  ShowWindow(st->hwnd, opts.minimized ? SW_MINIMIZE : SW_SHOWNORMAL);
  st->resize();
  if (!opts.minimized) SetForegroundWindow(st->hwnd);
  HRESULT nav = st->view->Navigate(Widen(opts.url).c_str());
  if (FAILED(nav)) Logf("webview: %s", HresultText("open the page", nav).c_str());
  if (opts.shown) opts.shown(st->hwnd);

  MSG m;
  while (!st->destroyed) {
    BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == 0 || got == -1) break;  // WM_QUIT for this thread, or a broken queue
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (!st->destroyed && st->hwnd) DestroyWindow(st->hwnd);
  st->closeView();
  return WindowOutcome::kClosed;
}

}  // namespace corvane::win
