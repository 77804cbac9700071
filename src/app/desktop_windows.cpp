#include <windows.h>
#include <shellapi.h>

#include "app/desktop.h"
#include "core/windows_text.h"

namespace corvane {

Status OpenBrowser(const std::string& url) {
  // Only web addresses: the shell would open a file path or another scheme with whatever is
  // registered for it.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return InvalidArgument("not a web address: " + url.substr(0, url.find('?')));
  }
  HINSTANCE r = ::ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<intptr_t>(r);
  if (code <= 32) {
    if (code == SE_ERR_NOASSOC || code == SE_ERR_ASSOCINCOMPLETE) {
      return Error(ErrCode::kUnavailable, "no default browser");
    }
    return WinError(::GetLastError(), "open the default browser");
  }
  return Ok();
}

void ShowErrorDialog(const std::string& text) {
  // The box belongs to this process: it stays until closed (Fatal exits after it).
  ::MessageBoxW(nullptr, Widen(text).c_str(), L"Corvane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace corvane
