/*
 * Answers the shared code's operating-system needs with direct POSIX and Linux calls, in small
 * functions that do not call one another. Apart from files and folders, what outlasts a call is
 * the locale cached by LowerCodePoint and the process-wide SIGPIPE setting. File functions that
 * return a Status or Result build the Error from errno, copying it first when cleanup has to run
 * in between.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <thread>
#include <locale.h>

#include "core/sys.h"

namespace corvane {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

const char* SystemName() { return "linux"; }

std::string HostName() {
  char buf[256] = {0};
  // The length passed leaves the last zero byte alone, so a name cut at 255 bytes still ends in a
  // terminator.
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  // Reached when the mask cannot be read, for example when the kernel's is larger than cpu_set_t.
  // hardware_concurrency may return 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string SelfExePath() {
  std::error_code ec;
  // On failure read_symlink sets ec and returns an empty path, which gives the "" callers expect.
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

bool IsSuperUser() { return ::geteuid() == 0; }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

uint32_t LowerCodePoint(uint32_t cp) {
  // Made once and kept, so the mapping does not depend on the process's own locale. Where C.UTF-8
  // is missing, every code point comes back unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

Status WriteFileReplacing(const std::string& path, std::string_view data, FileAccess access, bool sync) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, access == FileAccess::kPrivate ? 0600 : 0644);
  if (fd < 0) return ErrnoError(errno, "open " + tmp);
  // A file left from an earlier run keeps its mode through O_TRUNC: set it again.
  ::fchmod(fd, access == FileAccess::kPrivate ? 0600 : 0644);
  const char* p = data.data();
  size_t left = data.size();
  // write may take only part of the data: with 10 bytes left and 4 accepted, p moves on by 4 and 6
  // remain for the next round.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return ErrnoError(e, "write " + tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close is checked as well, since some file systems report a failed write only there.
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(e, "write " + tmp);
  }
  // The temporary file sits in the same folder as path, so rename stays within one file system and
  // replaces the name atomically.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(e, "rename " + tmp);
  }
  return Ok();
}

Result<FILE*> OpenPrivateAppend(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  FILE* f = ::fdopen(fd, "a");
  // The stream takes over fd only on success; until then it must be closed here.
  if (!f) {
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "open " + path);
  }
  return f;
}

FILE* OpenFile(const std::string& path, const char* mode) {
  std::string m = std::string(mode) + "e";  // O_CLOEXEC
  return std::fopen(path.c_str(), m.c_str());
}

Result<FILE*> CreatePrivateFile(const std::string& path, bool replace) {
  // The result is ignored: if anything still holds the name, or takes it before the open, O_EXCL
  // makes the open fail.
  if (replace) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "open " + path);
  }
  return f;
}

void SharedDir(const std::string& dir) { ::chmod(dir.c_str(), 0755); }

Status RenameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno, "rename " + from);
  return Ok();
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void PrivateDir(const std::string& dir) {
  std::error_code ec;
  // Only dir itself gets mode 0700 below; parents created here keep the default mode.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

bool OnSearchPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) the entries are 0 to 4 and 5 to 13; start then becomes 14
  // and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A double fork so that no zombie is left behind and nothing waits for the program.
Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return InvalidArgument("no program to start");
  std::vector<char*> args;
  // The pointers borrow argv's strings. The array is built before the fork because a child of a
  // threaded process should not allocate memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return ErrnoError(errno, "fork");
  if (child == 0) {
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(grand < 0 ? 1 : 0);
  }
  int status = 0;
  // This wait is short, as the first child exits right after its own fork; a signal only restarts
  // it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("could not start " + argv[0]);
  return Ok();
}

Result<std::time_t> ModifiedTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno, "stat " + path);
  return st.st_mtime;
}

bool WritableDir(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace corvane
