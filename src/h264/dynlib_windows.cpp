#include <windows.h>

#include "core/windows_text.h"
#include "h264/internal/dynlib.h"

namespace corvane::h264::internal {

Result<void*> OpenLibrary(const std::string& path) {
  const bool hasFolder = path.find_first_of("/\\") != std::string::npos;
  // A full path: that file, its dependencies from its own folder and the system's. A bare name: the
  // program's folder and the system's only.
  DWORD flags = hasFolder ? (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)
                          : (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::wstring w = hasFolder ? WidePath(path) : Widen(path);
  if (hasFolder && w.rfind(L"\\\\?\\", 0) != 0) {
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a fully qualified path.
    wchar_t full[MAX_PATH];
    DWORD n = ::GetFullPathNameW(w.c_str(), MAX_PATH, full, nullptr);
    if (n > 0 && n < MAX_PATH) w.assign(full, n);
  }
  // No "cannot find the file" box from the system for a missing dependency.
  UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, flags);
  DWORD err = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (!h) {
    Error e = WinError(err, "openh264: load " + path);
    return Error(ErrCode::kUnavailable, e.text(), e.sysErr());
  }
  return reinterpret_cast<void*>(h);
}

void* LibrarySymbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void CloseLibrary(void* lib) { ::FreeLibrary(static_cast<HMODULE>(lib)); }

}  // namespace corvane::h264::internal
