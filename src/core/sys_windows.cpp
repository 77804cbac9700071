#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/sys.h"
#include "core/win_forms.h"
#include "core/windows_text.h"

namespace corvane {

namespace {

// The access list of the program's private files and folders: full control for this user, the system
// account and the administrators (who may read any profile anyway), inherited by everything inside a
// folder; nothing from the parent. Built once; nullptr when the user cannot be found.
PACL privateAcl() {
  static PACL acl = [] () -> PACL {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    static unsigned char buf[256];
    DWORD len = 0;
    bool haveUser = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &len) != 0;
    ::CloseHandle(token);
    if (!haveUser) return nullptr;
    PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
    static unsigned char systemSid[SECURITY_MAX_SID_SIZE], adminsSid[SECURITY_MAX_SID_SIZE];
    DWORD n1 = sizeof systemSid, n2 = sizeof adminsSid;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &n1) ||
        !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &n2)) {
      return nullptr;
    }
    EXPLICIT_ACCESS_W ea[3] = {};
    PSID sids[3] = {user, systemSid, adminsSid};
    for (int i = 0; i < 3; i++) {
      ea[i].grfAccessPermissions = GENERIC_ALL;
      ea[i].grfAccessMode = SET_ACCESS;
      ea[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
      ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      ea[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
      ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL out = nullptr;
    if (::SetEntriesInAclW(3, ea, nullptr, &out) != ERROR_SUCCESS) return nullptr;
    return out;  // kept for the life of the process
  }();
  return acl;
}

// Security attributes that give a new file or folder the private access list (protected from the
// parent's entries); nullptr (the folder's defaults) when there is none.
SECURITY_ATTRIBUTES* privateAttributes() {
  static SECURITY_DESCRIPTOR sd;
  static SECURITY_ATTRIBUTES sa;
  static bool ready = [] {
    PACL acl = privateAcl();
    if (!acl || !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    return true;
  }();
  return ready ? &sa : nullptr;
}

}  // namespace

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  ::gmtime_s(&out, &t);
  return out;
}

const char* SystemName() { return "windows"; }

std::string HostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

// The process's mask covers its processor group (at most 64 processors); a machine with more groups
// than one reports the mask of the group the process started in, which is the one its threads use
// unless they are moved.
unsigned UsableCpus() {
  DWORD_PTR mine = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && mine != 0) {
    unsigned n = 0;
    for (DWORD_PTR m = mine; m != 0; m &= m - 1) n++;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string SelfExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

bool IsSuperUser() { return false; }

void IgnoreBrokenPipe() {}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

uint32_t LowerCodePoint(uint32_t cp) {
  wchar_t in[2];
  int len = 1;
  if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return cp;
    in[0] = static_cast<wchar_t>(cp);
  } else if (cp <= 0x10FFFF) {
    uint32_t v = cp - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    len = 2;
  } else {
    return cp;
  }
  wchar_t out[4];
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, len, out, 4, nullptr, nullptr, 0);
  if (n == 1) return out[0];
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<uint32_t>(out[0]) - 0xD800) << 10) + (static_cast<uint32_t>(out[1]) - 0xDC00);
  }
  return cp;
}

Status WriteFileReplacing(const std::string& path, std::string_view data, FileAccess access, bool sync) {
  // A private file gets the private access list itself; a shared one its folder's (see sys.h).
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = WidePath(tmp);
  ::DeleteFileW(wtmp.c_str());  // a new file takes the access list given here, an old one kept its own
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, access == FileAccess::kPrivate ? privateAttributes() : nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError(::GetLastError(), "open " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      ::DeleteFileW(wtmp.c_str());
      return WinError(e, "write " + tmp);
    }
    off += wrote;
  }
  if (sync && !::FlushFileBuffers(h)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    ::DeleteFileW(wtmp.c_str());
    return WinError(e, "write " + tmp);
  }
  ::CloseHandle(h);
  if (!::MoveFileExW(wtmp.c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return WinError(e, "rename " + tmp);
  }
  return Ok();
}

Result<FILE*> OpenPrivateAppend(const std::string& path, bool truncate) {
  const std::wstring w = WidePath(path);
  // Shared for reading and writing so that the log can be read while the program runs.
  HANDLE h = ::CreateFileW(w.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           privateAttributes(), truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError(::GetLastError(), "open " + path);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Error("open " + path + ": no descriptor");
  }
  FILE* f = ::_fdopen(fd, "ab");
  if (!f) {
    ::_close(fd);
    return Error("open " + path + ": no stream");
  }
  return f;
}

FILE* OpenFile(const std::string& path, const char* mode) {
  std::string m = std::string(mode) + "N";  // not inherited
  return ::_wfopen(WidePath(path).c_str(), Widen(m).c_str());
}

Result<FILE*> CreatePrivateFile(const std::string& path, bool replace) {
  const std::wstring w = WidePath(path);
  if (replace) ::DeleteFileW(w.c_str());
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, privateAttributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError(::GetLastError(), "open " + path);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Error("open " + path + ": no descriptor");
  }
  FILE* f = ::_fdopen(fd, "wb");
  if (!f) {
    ::_close(fd);
    return Error("open " + path + ": no stream");
  }
  return f;
}

void SharedDir(const std::string&) {}

Status RenameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return WinError(::GetLastError(), "rename " + from);
  }
  return Ok();
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(WidePath(path).c_str()) != 0; }

void PrivateDir(const std::string& dir) {
  const std::wstring w = WidePath(dir);
  DWORD attr = ::GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    // A new folder is made with the private access list; its parents as the system makes them.
    std::error_code ec;
    std::filesystem::create_directories(Utf8Path(dir).parent_path(), ec);
    if (::CreateDirectoryW(w.c_str(), privateAttributes())) return;
  }
  // An existing folder gets the list through a handle of its own (folders open only with
  // FILE_FLAG_BACKUP_SEMANTICS).
  PACL acl = privateAcl();
  if (!acl) return;
  HANDLE h = ::CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                    acl, nullptr);
  ::CloseHandle(h);
}

bool OnSearchPath(const std::string& prog) {
  wchar_t buf[MAX_PATH];
  return ::SearchPathW(nullptr, Widen(prog).c_str(), L".exe", MAX_PATH, buf, nullptr) > 0;
}

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return InvalidArgument("no program to start");
  std::wstring cmd = Widen(WindowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi)) {
    return WinError(::GetLastError(), "start " + argv[0]);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

Result<std::time_t> ModifiedTime(const std::string& path) {
  struct _stat64 st;
  if (::_wstat64(WidePath(path).c_str(), &st) != 0) return ErrnoError(errno, "stat " + path);
  return static_cast<std::time_t>(st.st_mtime);
}

bool WritableDir(const std::string& dir) {
  DWORD attr = ::GetFileAttributesW(WidePath(dir).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The folder's access list decides: try a file that goes away when closed.
  std::wstring probe = WidePath(dir + "\\.write-check-" + std::to_string(::GetCurrentProcessId()));
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

}  // namespace corvane
