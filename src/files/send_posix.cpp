#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/internal/send_io.h"

namespace corvane::files::internal {

Error FileError(const char* op, const std::string& path, int e) {
  return Error(ErrCode::kUnknown, std::string(op) + " " + path + ": " + std::strerror(e), e);
}

namespace {

std::string relOf(const std::string& base, const std::string& p) {
  if (p == base) return ".";
  std::string prefix = base == "/" ? "/" : base + "/";
  return p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p;
}

}  // namespace

Status WalkOne(const std::string& base, const std::string& p, std::vector<Item>& out, int64_t& total) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return FileError("lstat", p, errno);
  if (S_ISDIR(st.st_mode)) {
    out.push_back({p, relOf(base, p), true, 0});
    DIR* d = ::opendir(p.c_str());
    if (!d) return FileError("open", p, errno);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int rerr = errno;
    ::closedir(d);
    if (rerr) return FileError("readdir", p, rerr);
    std::sort(names.begin(), names.end());
    std::string prefix = p == "/" ? "/" : p + "/";
    for (const auto& n : names) RETURN_IF_ERROR(WalkOne(base, prefix + n, out, total));
  } else if (S_ISREG(st.st_mode)) {
    out.push_back({p, relOf(base, p), false, int64_t(st.st_size)});
    total += int64_t(st.st_size);
  }
  return Ok();
}

std::string ParentFolder(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

intptr_t OpenForReading(const std::string& path, int* code) {
  int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) {
    *code = errno;
    return -1;
  }
  (void)::posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
  return f;
}

int64_t ReadSlots(intptr_t file, const ReadSlot* slots, int count) {
  struct iovec iov[64];
  count = std::min(count, 64);
  for (int i = 0; i < count; i++) {
    iov[i].iov_base = slots[i].data;
    iov[i].iov_len = slots[i].len;
  }
  while (true) {
    ssize_t r = ::readv(static_cast<int>(file), iov, count);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -int64_t(errno) : int64_t(r);
  }
}

void CloseReading(intptr_t file) { ::close(static_cast<int>(file)); }

}  // namespace corvane::files::internal
