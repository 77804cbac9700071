#include <windows.h>

#include <algorithm>

#include "core/windows_text.h"
#include "files/internal/send_io.h"
#include "files/win_paths.h"

namespace corvane::files::internal {

Error FileError(const char* op, const std::string& path, int code) {
  Error e = WinError(static_cast<DWORD>(code), std::string(op) + " " + path);
  return Error(ErrCode::kUnknown, e.text(), code);
}

namespace {

std::string withSeparator(const std::string& folder) {
  return !folder.empty() && folder.back() == '\\' ? folder : folder + "\\";
}

// p relative to base with "/" between the parts; "." for base itself.
std::string relOf(const std::string& base, const std::string& p) {
  if (p == base) return ".";
  std::string prefix = withSeparator(base);
  std::string rel = p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

int64_t sizeOf(DWORD high, DWORD low) { return static_cast<int64_t>((uint64_t(high) << 32) | low); }

}  // namespace

Status WalkOne(const std::string& base, const std::string& p, std::vector<Item>& out, int64_t& total) {
  WIN32_FILE_ATTRIBUTE_DATA attr{};
  if (!::GetFileAttributesExW(WidePath(p).c_str(), GetFileExInfoStandard, &attr)) {
    return FileError("lstat", p, static_cast<int>(::GetLastError()));
  }
  // Links and junctions are skipped like every other entry that is not a plain file or folder.
  if (attr.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Ok();
  if (attr.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.push_back({p, relOf(base, p), true, 0});
    const std::string prefix = withSeparator(p);
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileExW(WidePath(prefix + "*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) return FileError("open", p, static_cast<int>(e));
    } else {
      do {
        std::string n = Narrow(fd.cFileName);
        if (n != "." && n != "..") names.push_back(std::move(n));
      } while (::FindNextFileW(h, &fd));
      DWORD e = ::GetLastError();
      ::FindClose(h);
      if (e != ERROR_NO_MORE_FILES) return FileError("readdir", p, static_cast<int>(e));
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) RETURN_IF_ERROR(WalkOne(base, prefix + n, out, total));
  } else if (!(attr.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)) {
    int64_t size = sizeOf(attr.nFileSizeHigh, attr.nFileSizeLow);
    out.push_back({p, relOf(base, p), false, size});
    total += size;
  }
  return Ok();
}

std::string ParentFolder(const std::string& p) {
  std::string parent = WindowsParent(p);
  return parent.empty() ? p : parent;
}

intptr_t OpenForReading(const std::string& path, int* code) {
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *code = static_cast<int>(::GetLastError());
    return -1;
  }
  // What the walk saw as a file may have become a link or a folder since.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(h);
    *code = ERROR_CANT_ACCESS_FILE;
    return -1;
  }
  return reinterpret_cast<intptr_t>(h);
}

int64_t ReadSlots(intptr_t file, const ReadSlot* slots, int count) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  int64_t got = 0;
  for (int i = 0; i < count; i++) {
    DWORD n = 0;
    if (!::ReadFile(h, slots[i].data, static_cast<DWORD>(slots[i].len), &n, nullptr)) {
      DWORD e = ::GetLastError();
      if (got > 0) return got;  // the error comes again on the next read
      return -int64_t(e);
    }
    got += n;
    if (n < slots[i].len) break;  // the end of the file
  }
  return got;
}

void CloseReading(intptr_t file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace corvane::files::internal
