#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "app/config.h"
#include "core/windows_text.h"

namespace corvane {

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
