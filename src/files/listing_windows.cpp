// The file panel's places and listings on Windows: the folder shortcuts and the drives at the top,
// backslash paths, long paths through the extended form.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <set>

#include "core/windows_text.h"
#include "files/listing.h"
#include "files/win_paths.h"

namespace corvane::files {
namespace {

bool isDir(const std::string& p) {
  DWORD a = ::GetFileAttributesW(WidePath(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// 100 ns ticks since 1601 to Unix seconds.
int64_t unixSeconds(FILETIME ft) {
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000ull) - 11644473600ll;
}

std::string currentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  std::string out = Narrow(buf);
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + out.substr(8);
  if (out.rfind("\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

// Whether a link's (or junction's) target is a folder; false when the target cannot be reached.
bool targetIsDir(const std::string& p) {
  HANDLE h = ::CreateFileW(WidePath(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool dir = ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  ::CloseHandle(h);
  return dir;
}

}  // namespace

std::string AbsClean(const std::string& path) { return WindowsAbsClean(path, currentDir()); }

std::string HomeDir() {
  PWSTR p = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p) == S_OK && p) out = Narrow(p);
  ::CoTaskMemFree(p);
  if (out.empty()) {
    if (const wchar_t* h = ::_wgetenv(L"USERPROFILE"); h && *h) out = Narrow(h);
  }
  return out;
}

std::vector<Entry> Shortcuts(const std::string& home) {
  std::vector<Entry> out;
  if (home.empty()) return out;
  std::set<std::string> seen;
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    std::string p = AbsClean(home + "\\" + name);
    if (!isDir(p) || !seen.insert(p).second) continue;
    Entry e;
    e.name = std::string("\u2605 ") + name;
    e.path = p;
    e.dir = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> Roots() {
  std::vector<Entry> out = Shortcuts(HomeDir());
  // No "insert a disk" box for an empty drive: a drive that cannot be queried is left out.
  UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS);
  for (const std::string& root : DriveRoots(::GetLogicalDrives())) {
    if (::GetFileAttributesW(Widen(root).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    Entry e;
    e.name = e.path = root;
    e.dir = true;
    out.push_back(std::move(e));
  }
  ::SetErrorMode(oldMode);
  return out;
}

Listing List(const std::string& path) {
  Listing l;
  if (path.empty()) {
    l.entries = Roots();
    return l;
  }
  l.path = AbsClean(path);
  l.parent = WindowsParent(l.path);
  const std::string prefix = l.path.back() == '\\' ? l.path : l.path + "\\";
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(WidePath(prefix + "*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // An empty drive root lists nothing; that is not an error.
    if (e != ERROR_FILE_NOT_FOUND) l.err = WinError(e, "").text();
    return l;
  }
  do {
    std::string name = Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = name;
    e.path = prefix + name;
    e.dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      if (fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK || fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT) {
        e.dir = targetIsDir(e.path);
      }
    }
    e.mtime = unixSeconds(fd.ftLastWriteTime);
    e.size = e.dir ? 0 : static_cast<int64_t>((uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    l.entries.push_back(std::move(e));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  SortEntries(l.entries);
  return l;
}

}  // namespace corvane::files
