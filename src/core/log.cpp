/*
 * Writes timestamped lines to a file or standard error. Logf formats and passes its text to
 * LogLine, which writes and flushes under gMu; the setters take the same mutex, so a file is never
 * closed in the middle of a line.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>

#include "core/strings.h"

namespace corvane {
namespace {

std::mutex gMu;
FILE* gFile = nullptr;  // owned; nullptr means standard error
// Not owned: the string must outlive its use here, until SetLogCapture replaces it.
std::string* gCapture = nullptr;

std::string timestamp() {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
  return buf;
}

}  // namespace

void LogLine(const std::string& msg) {
  std::string line = timestamp() + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(gMu);
  FILE* out = gFile ? gFile : stderr;
  fwrite(line.data(), 1, line.size(), out);
  fflush(out);
  if (gCapture) *gCapture += line;
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = StrFormatV(fmt, ap);
  va_end(ap);
  LogLine(msg);
}

void SetLogFile(FILE* f) {
  std::lock_guard<std::mutex> lock(gMu);
  if (gFile) fclose(gFile);
  gFile = f;
}

Status OpenLogFile(const std::string& path, long long maxBytes) {
  struct stat st;
  // Size is checked only at opening, and a file of exactly maxBytes is kept. If stat fails,
  // nothing is truncated.
  bool truncate = ::stat(path.c_str(), &st) == 0 && st.st_size > maxBytes;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  FILE* f = fdopen(fd, "a");
  if (!f) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "open " + path);
  }
  SetLogFile(f);
  return Ok();
}

void SetLogCapture(std::string* sink) {
  std::lock_guard<std::mutex> lock(gMu);
  gCapture = sink;
}

}  // namespace corvane
