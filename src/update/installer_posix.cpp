/*
 * Installs an archive from a private copy and runs the installer command as a child process.
 * InstallArchive makes a temporary folder, copies and hashes the archive into it in one pass, and
 * unpacks the copy only once the hash matches. The package it finds there goes to
 * RunInstallerCommand, which blocks until the child ends, so the folder outlives its use.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/strings.h"
#include "update/installer.h"
#include "update/update.h"

extern char** environ;

namespace corvane::update {

namespace {

// Copies the open file in into the new file out, returning the SHA-256 of what was copied (lower-case
// hex). At most kMaxDownload bytes.
Result<std::string> copyHashed(int in, const std::string& out) {
  // O_EXCL makes the open fail if the name already exists, even as a link, so the copy is always a
  // new file.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "open " + out);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // From here a failure is kept in st instead of returned, so every path reaches the single close
  // below.
  Status st = sha && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1 ? Ok() : Status(Internal("install: SHA-256 unavailable"));
  std::vector<uint8_t> buf(1 << 20);
  int64_t total = 0;
  while (st.has_value()) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = ErrnoError(errno, "read the archive");
      break;
    }
    if (n == 0) break;
    total += n;
    // Checked before the block is written: a total of exactly kMaxDownload passes, one byte more
    // stops the copy.
    if (total > kMaxDownload) {
      st = Error(ErrCode::kResourceExhausted, "install: the archive is too large");
      break;
    }
    // A write may take fewer bytes than asked: if 1000 of 4096 are written, the next turn starts
    // at offset 1000 with 3096 left.
    for (ssize_t off = 0; off < n && st.has_value();) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) st = ErrnoError(errno, "write " + out);
      else off += w;
    }
    if (st.has_value() && EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      st = Internal("install: SHA-256 failed");
    }
  }
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && st.has_value()) st = ErrnoError(errno, "close " + out);
  if (!st.has_value()) return st.error();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &len) != 1) return Internal("install: SHA-256 failed");
  return ToLower(HexEncode(digest, len));
}

}  // namespace

Status InstallArchive(const std::string& archive, const std::string& sha256, const std::string& privateBase,
                      const std::string& launcher) {
  std::string tmpl = privateBase + "/corvane-install-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so dir may be taken only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError(errno, "mkdtemp " + privateBase);
  const std::string dir = tmpl;
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeDir{dir};

  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type is then checked on
  // the descriptor, so the file checked is the file read.
  int in = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return ErrnoError(errno, "open " + archive);
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return InvalidArgument("install: " + archive + " is not a regular file");
  }
  ::fcntl(in, F_SETFL, 0);
  const std::string copy = dir + "/update.zip";
  Result<std::string> got = copyHashed(in, copy);
  ::close(in);
  if (!got.has_value()) return got.error();
  if (*got != ToLower(sha256)) return Error(ErrCode::kDataLoss, "install: the archive does not match its signed checksum");
  ASSIGN_OR_RETURN(std::string installer, extractInstaller(copy, dir));
  return RunInstallerCommand(InstallerArgv(installer, false, launcher), dir, false);
}

Status RunInstallerCommand(const std::vector<std::string>& argv, const std::string& workDir, bool elevated) {
  if (argv.empty()) return InvalidArgument("installer: empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Changes the folder in the child only; this process keeps its own.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return ErrnoError(rc, "start " + argv[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(errno, "wait for " + argv[0]);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Ok();
    // Without elevated, 126 is an ordinary failure: "installer: exit status 126".
    if (elevated && (code == 126 || code == 127)) return Error(ErrCode::kPermissionDenied, "@upd.cancelled");
    return Error(ErrCode::kUnknown, StrFormat("installer: exit status %d", code));
  }
  if (WIFSIGNALED(status)) return Error(ErrCode::kUnknown, StrFormat("installer: killed by signal %d", WTERMSIG(status)));
  return Error(ErrCode::kUnknown, "installer: ended abnormally");
}

}  // namespace corvane::update
