#include "core/log.h"

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/strings.h"
#include "core/sys.h"

namespace corvane {
namespace {

std::mutex gMu;
FILE* gFile = nullptr;  // owned; nullptr means standard error
// Not owned: the string must outlive its use here, until SetLogCapture replaces it.
std::string* gCapture = nullptr;

std::string timestamp() {
  time_t now = time(nullptr);
  struct tm tmv = LocalTime(now);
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
  std::error_code ec;
  auto size = std::filesystem::file_size(Utf8Path(path), ec);
  bool truncate = !ec && size > static_cast<unsigned long long>(maxBytes);
  Result<FILE*> f = OpenPrivateAppend(path, truncate);
  if (!f.has_value()) return f.error();
  SetLogFile(*f);
  return Ok();
}

void SetLogCapture(std::string* sink) {
  std::lock_guard<std::mutex> lock(gMu);
  gCapture = sink;
}

}  // namespace corvane
