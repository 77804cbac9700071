// Windows: a folder is a handle opened without delete sharing (nothing can rename or replace it while
// the job holds it) and without following a link or junction, together with its full path; names are
// opened below that path, each checked to be a plain folder or file.
#include <windows.h>

#include "core/windows_text.h"
#include "files/internal/receiver_io.h"

namespace corvane::files::internal {
namespace {

struct WinFolder {
  HANDLE h;
  std::string path;  // with a trailing backslash
};

WinFolder* folder(Handle h) { return reinterpret_cast<WinFolder*>(h); }

std::string child(Handle dir, const std::string& name) { return folder(dir)->path + name; }

// Opens path as a folder: the handle, or nullptr with *code.
HANDLE openFolderAt(const std::string& path, bool followLink, int* code) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *code = static_cast<int>(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    *code = static_cast<int>(::GetLastError());
    ::CloseHandle(h);
    return nullptr;
  }
  // A file, a link or a junction where a folder belongs.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (!followLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    ::CloseHandle(h);
    *code = ERROR_DIRECTORY;
    return nullptr;
  }
  return h;
}

Handle wrap(HANDLE h, std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return reinterpret_cast<Handle>(new WinFolder{h, std::move(path)});
}

void closeFolder(Handle h) {
  ::CloseHandle(folder(h)->h);
  delete folder(h);
}

}  // namespace

Folder AdoptFolder(Handle h) {
  return Folder(new Handle(h), [](const Handle* p) {
    closeFolder(*p);
    delete p;
  });
}

Result<Folder> OpenDestination(const std::string& dest) {
  DWORD attr = ::GetFileAttributesW(WidePath(dest).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    return Error(ErrCode::kNotFound, WinError(e, "").text(), static_cast<int>(e));
  }
  int code = 0;
  HANDLE h = openFolderAt(dest, /*followLink=*/true, &code);
  if (!h) {
    return code == ERROR_DIRECTORY ? Error(ErrCode::kInvalidArgument, "@fx.notFolder") : SystemError(code);
  }
  // The folder's own path, links resolved, so that every name below it is reached through it.
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  std::string path = n > 0 && n < buf.size() ? Narrow(std::wstring_view(buf.data(), n)) : dest;
  return AdoptFolder(wrap(h, path));
}

Handle OpenBeneath(Handle dir, const std::string& rel, int* code) {
  // Part by part: every folder on the way is checked to be a plain folder, and each is held until
  // the next one is open.
  HANDLE cur = nullptr;
  std::string path = folder(dir)->path;
  {
    int c = 0;
    cur = openFolderAt(path, /*followLink=*/true, &c);
    if (!cur) {
      *code = c;
      return kNoHandle;
    }
  }
  size_t start = 0;
  while (!rel.empty() && start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string next = path + part + "\\";
    HANDLE h = openFolderAt(next, /*followLink=*/false, code);
    ::CloseHandle(cur);
    if (!h) return kNoHandle;
    cur = h;
    path = std::move(next);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return wrap(cur, path);
}

Handle OpenChildFolder(Handle dir, const std::string& name, int* code) {
  std::string path = child(dir, name);
  HANDLE h = openFolderAt(path, /*followLink=*/false, code);
  return h ? wrap(h, path) : kNoHandle;
}

int MakeChildFolder(Handle dir, const std::string& name) {
  return ::CreateDirectoryW(WidePath(child(dir, name)).c_str(), nullptr) ? 0 : static_cast<int>(::GetLastError());
}

bool Taken(Handle dir, const std::string& name) {
  return ::GetFileAttributesW(WidePath(child(dir, name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool FolderIdentity(Handle dir, uint64_t* a, uint64_t* b) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder(dir)->h, &info)) return false;
  *a = info.dwVolumeSerialNumber;
  *b = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

Handle CreateExclusive(Handle dir, const std::string& name, int* code) {
  HANDLE h = ::CreateFileW(WidePath(child(dir, name)).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *code = static_cast<int>(::GetLastError());
    return kNoHandle;
  }
  return reinterpret_cast<Handle>(h);
}

int WriteAll(Handle file, const uint8_t* p, size_t n) {
  while (n > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(file), p, chunk, &wrote, nullptr)) return static_cast<int>(::GetLastError());
    p += wrote;
    n -= wrote;
  }
  return 0;
}

int CloseFile(Handle file) {
  return ::CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : static_cast<int>(::GetLastError());
}

void RemoveFileAt(Handle dir, const std::string& name) { ::DeleteFileW(WidePath(child(dir, name)).c_str()); }

bool RemoveFolderAt(Handle dir, const std::string& name) {
  return ::RemoveDirectoryW(WidePath(child(dir, name)).c_str()) != 0;
}

int RenameNoReplace(Handle dir, const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything has the new name.
  if (::MoveFileExW(WidePath(child(dir, from)).c_str(), WidePath(child(dir, to)).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return static_cast<int>(::GetLastError());
}

bool IsNotFound(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
bool IsExists(int code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

Error SystemError(int code) {
  Error e = WinError(static_cast<DWORD>(code), "");
  return Error(ErrCode::kUnknown, e.text(), code);
}

}  // namespace corvane::files::internal
