// The few COM interfaces of the embedded browser view (WebView2) that the program window uses,
// declared here from the runtime's published interface definitions. Only the methods the window calls
// are typed; every method before them in an interface keeps its place in the table as an unused slot
// (named after the method it stands for), because a COM interface is its table of functions in the
// published order. Nothing here is ever called beyond what program_window_windows.cpp calls.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace corvane::win::wv2 {

// Interface identifiers, from the published definitions.
inline constexpr GUID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC.
inline constexpr int kMoveFocusProgrammatic = 0;

struct ICoreWebView2Settings : public IUnknown {
  // Unused slots, in order: get/put IsScriptEnabled, IsWebMessageEnabled, AreDefaultScriptDialogsEnabled,
  // IsStatusBarEnabled, then get_AreDevToolsEnabled.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  // Used.
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;  // unused slot
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
};

struct ICoreWebView2Controller : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;  // unused slot
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;  // unused slot
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  // Unused slots: zoom factor (get, put, add and remove its change event), SetBoundsAndZoomFactor.
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  // Unused slots: the focus and accelerator key events, the parent window's get, put and move notice.
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Used.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2Environment : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

// The runtime library's environment entry point: (check for a running browser instance, runtime kind
// (0: the installed runtime), profile folder, environment options (none), completion handler).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(BOOL, int, LPCWSTR, IUnknown*,
                                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
inline constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace corvane::win::wv2
