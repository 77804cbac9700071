// The update's installation on Windows: the verified setup program started through the shell, and the
// program's end so that the setup program can replace it.
#include <windows.h>
#include <shellapi.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/installer_start_windows.h"
#include "app/update_flow.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"
#include "core/windows_text.h"
#include "update/installer.h"
#include "update/update.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A file held open for reading; others may read it but neither write, rename nor delete it.
struct HeldFile {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit HeldFile(const std::string& path)
      : h(CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// The lower-case hexadecimal SHA-256 of the held file's content, read through its handle.
Result<std::string> sha256Of(const HeldFile& f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Internal("install: SHA-256 unavailable");
  LARGE_INTEGER zero{};
  SetFilePointerEx(f.h, zero, nullptr, FILE_BEGIN);
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf.data(), DWORD(buf.size()), &n, nullptr)) return WinError(GetLastError(), "install: read the archive");
    if (n == 0) break;
    total += n;
    if (total > update::kMaxDownload) return Error(ErrCode::kDataLoss, "install: the archive is too large");
    if (EVP_DigestUpdate(sha.get(), buf.data(), n) != 1) return Internal("install: SHA-256 failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &len) != 1) return Internal("install: SHA-256 failed");
  return HexEncode(digest, len);
}

}  // namespace

DWORD ShellStartInstaller(const InstallerStart& s) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No waiting for the program, no message boxes of the shell's own: the caller reports failures.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = s.verb.empty() ? nullptr : s.verb.c_str();
  info.lpFile = s.file.c_str();
  info.lpParameters = s.parameters.c_str();
  info.lpDirectory = s.folder.c_str();
  info.nShow = s.show;
  if (ShellExecuteExW(&info)) return 0;
  DWORD err = GetLastError();
  return err ? err : DWORD(ERROR_GEN_FAILURE);
}

InstallerStart InstallerStartFor(const std::string& installer, bool agent) {
  InstallerStart s;
  fs::path p = fs::path(WidePath(installer));
  s.file = p.wstring();
  s.folder = p.parent_path().wstring();
  if (agent) {
    s.parameters = L"/S";
    s.show = SW_HIDE;
  } else {
    s.verb = L"runas";
    s.parameters = L"/S /RUN";
    s.show = SW_SHOWNORMAL;
  }
  return s;
}

Status StartVerifiedInstaller(const std::string& installer, const std::string& sha256, bool agent,
                              const InstallerStarter& start) {
  const std::string dir = Utf8String(Utf8Path(installer).parent_path());
  const std::string archivePath = Utf8String(Utf8Path(dir) / "update.zip");
  HeldFile archive(archivePath);
  if (!archive.ok()) return WinError(GetLastError(), "install: open the archive");
  Result<std::string> got = sha256Of(archive);
  if (!got.has_value()) return got.error();
  if (*got != ToLower(sha256)) return Error(ErrCode::kDataLoss, "install: the archive does not match its signed checksum");
  // The setup program from the archive just checked, not whatever the data folder holds by now.
  Result<std::string> fresh = update::extractInstaller(archivePath, dir);
  if (!fresh.has_value()) return fresh.error();
  HeldFile program(*fresh);
  if (!program.ok()) return WinError(GetLastError(), "install: open the setup program");
  DWORD err = start(InstallerStartFor(*fresh, agent));
  if (err == ERROR_CANCELLED) return Error(ErrCode::kCancelled, "@upd.cancelled");
  if (err != 0) return WinError(err, "start the setup program");
  return Ok();
}

Status runInstaller(const std::string& path, const std::string& sha256, const Getenv&) {
  return StartVerifiedInstaller(path, sha256, ProcessHooks().agentMode, ShellStartInstaller);
}

int RunInstallUpdate(const std::string&, const std::string&) {
  std::fprintf(stderr, "Corvane: %s is a step of the Linux update and does nothing on Windows\n",
               update::kInstallUpdateFlag);
  return 1;
}

// The setup program replaces this program's files and starts the new version itself ("/RUN"; the
// service starts the agent's): this program only has to end, at once, so the files come free.
Status RestartProgram(const std::string&, const std::vector<std::string>&) {
  Logf("ending so that the setup program can replace the program");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace corvane
