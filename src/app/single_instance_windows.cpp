#include <windows.h>

#include <cstdio>

#include "app/single_instance.h"
#include "core/sys.h"
#include "core/windows_text.h"

namespace corvane {
namespace {

// The mutex name: the lock's name and a hash of the data directory's full path (case-folded, since
// the file system ignores case), in this logon session's namespace.
std::wstring mutexName(const std::string& dir, const char* lock) {
  std::error_code ec;
  std::wstring full = std::filesystem::absolute(Utf8Path(dir), ec).wstring();
  if (ec) full = Widen(dir);
  for (auto& c : full) {
    if (c == L'/') c = L'\\';
  }
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  ::CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the UTF-16 units
  for (wchar_t c : full) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return L"Local\\" + Widen(lock) + L"-" + Widen(hex);
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SingleInstance::Acquire(const std::string& dir, bool agent) {
  // The service's agent is one per machine, whatever its data directory.
  std::wstring name = agent ? std::wstring(L"Global\\CorvaneAgent") : mutexName(dir, kSingleInstanceLock);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (!h) return true;  // no mutex at all: the program still runs
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

}  // namespace corvane
