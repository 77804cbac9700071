#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "app/config.h"
#include "core/windows_text.h"

namespace corvane {

// The environment's wide text as UTF-8: the C library's getenv gives the ANSI code page's bytes, in
// which a folder such as C:\Users\Jürgen would not be the UTF-8 the rest of the program takes.
std::string RealGetenv(const char* name) {
  const wchar_t* v = ::_wgetenv(Widen(name).c_str());
  return v ? Narrow(v) : "";
}

std::string UserConfigBase(const Getenv&) {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path) == S_OK && path) {
    out = Narrow(path);
  }
  ::CoTaskMemFree(path);
  return out.empty() ? std::string(".") : out;
}

}  // namespace corvane
