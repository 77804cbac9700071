#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/internal/receiver_io.h"

namespace corvane::files::internal {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int fd(Handle h) { return static_cast<int>(h); }

}  // namespace

Folder AdoptFolder(Handle h) {
  return Folder(new Handle(h), [](const Handle* p) {
    ::close(fd(*p));
    delete p;
  });
}

Result<Folder> OpenDestination(const std::string& dest) {
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) return Error(ErrCode::kNotFound, std::strerror(errno), errno);
  if (!S_ISDIR(st.st_mode)) return Error(ErrCode::kInvalidArgument, "@fx.notFolder");
  int f = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return errno == ENOTDIR ? Error(ErrCode::kInvalidArgument, "@fx.notFolder") : SystemError(errno);
  return AdoptFolder(f);
}

Handle OpenBeneath(Handle dir, const std::string& rel, int* code) {
  auto failed = [code](int e) {
    *code = e;
    return kNoHandle;
  };
  if (rel.empty()) {
    int f = ::fcntl(fd(dir), F_DUPFD_CLOEXEC, 0);
    return f < 0 ? failed(errno) : f;
  }
  struct open_how how {};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long f = ::syscall(SYS_openat2, fd(dir), rel.c_str(), &how, sizeof how);
  if (f >= 0) return Handle(f);
  // Kernels without openat2 (and sandboxes that refuse it): one part at a time.
  if (errno != ENOSYS && errno != EPERM) return failed(errno);
  int cur = ::fcntl(fd(dir), F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return failed(errno);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int next = ::openat(cur, part.c_str(), kDirFlags);
    int e = errno;
    ::close(cur);
    if (next < 0) return failed(e);
    cur = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return cur;
}

Handle OpenChildFolder(Handle dir, const std::string& name, int* code) {
  int f = ::openat(fd(dir), name.c_str(), kDirFlags);
  if (f < 0) *code = errno;
  return f < 0 ? kNoHandle : f;
}

int MakeChildFolder(Handle dir, const std::string& name) {
  return ::mkdirat(fd(dir), name.c_str(), 0755) == 0 ? 0 : errno;
}

bool Taken(Handle dir, const std::string& name) {
  struct stat st;
  return ::fstatat(fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderIdentity(Handle dir, uint64_t* a, uint64_t* b) {
  struct stat st;
  if (::fstat(fd(dir), &st) != 0) return false;
  *a = uint64_t(st.st_dev);
  *b = uint64_t(st.st_ino);
  return true;
}

Handle CreateExclusive(Handle dir, const std::string& name, int* code) {
  int f = ::openat(fd(dir), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f < 0) *code = errno;
  return f < 0 ? kNoHandle : f;
}

int WriteAll(Handle file, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd(file), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

int CloseFile(Handle file) { return ::close(fd(file)) == 0 ? 0 : errno; }

void RemoveFileAt(Handle dir, const std::string& name) { ::unlinkat(fd(dir), name.c_str(), 0); }

bool RemoveFolderAt(Handle dir, const std::string& name) {
  return ::unlinkat(fd(dir), name.c_str(), AT_REMOVEDIR) == 0;
}

int RenameNoReplace(Handle dir, const std::string& from, const std::string& to) {
  if (::renameat2(fd(dir), from.c_str(), fd(dir), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link + unlink gives the same "never replace".
  if (::linkat(fd(dir), from.c_str(), fd(dir), to.c_str(), 0) != 0) return errno;
  ::unlinkat(fd(dir), from.c_str(), 0);
  return 0;
}

bool IsNotFound(int code) { return code == ENOENT; }
bool IsExists(int code) { return code == EEXIST; }

Error SystemError(int code) { return Error(ErrCode::kUnknown, std::strerror(code), code); }

}  // namespace corvane::files::internal
