#include "platform/windows/win_util.h"

#include <mutex>

#include "core/strings.h"

namespace corvane::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

std::string messageOf(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace

std::string SystemErrorText(const char* what, DWORD code) {
  const std::string msg = messageOf(code);
  if (msg.empty()) return StrFormat("%s: error %lu", what, static_cast<unsigned long>(code));
  return StrFormat("%s: %s (error %lu)", what, msg.c_str(), static_cast<unsigned long>(code));
}

std::string HresultText(const char* what, HRESULT hr) {
  const std::string msg = messageOf(static_cast<DWORD>(hr));
  if (msg.empty()) return StrFormat("%s: HRESULT 0x%08lx", what, static_cast<unsigned long>(hr));
  return StrFormat("%s: %s (HRESULT 0x%08lx)", what, msg.c_str(), static_cast<unsigned long>(hr));
}

Error LastError(ErrCode code, const char* what) { return Error(code, SystemErrorText(what, GetLastError())); }

void EnsureDpiAware() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Looked up at run time: the newer functions are missing on older systems.
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
      auto setContext = reinterpret_cast<SetContextFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
      if (setContext && setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;  // per monitor v2
    }
    using SetAwarenessFn = HRESULT(WINAPI*)(int);
    if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      auto setAwareness =
          reinterpret_cast<SetAwarenessFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
      if (setAwareness && setAwareness(2) == S_OK) return;  // PROCESS_PER_MONITOR_DPI_AWARE
    }
    SetProcessDPIAware();
  });
}

bool AttachInputDesktop() {
  HDESK desk = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (!desk) return false;
  if (!SetThreadDesktop(desk)) {
    CloseDesktop(desk);
    return false;
  }
  return true;  // the handle stays open as the thread's desktop
}

std::string LowerBaseName(std::wstring_view path) {
  const size_t cut = path.find_last_of(L"\\/");
  if (cut != std::wstring_view::npos) path.remove_prefix(cut + 1);
  return ToLower(Narrow(path));
}

}  // namespace corvane::win
