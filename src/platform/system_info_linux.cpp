/*
 * Collects the machine's identity from system calls and from files and directories whose paths the
 * caller can replace. Each query reads the system afresh and keeps nothing between calls. What
 * cannot be read becomes an empty or default value, not an error, so callers must be ready for
 * gaps.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "platform/system_info.h"

namespace corvane {
namespace {

// An empty file counts as success with empty text; *out is untouched when the file cannot be
// opened.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir order is arbitrary; the system's listing order is by interface index, which we
  // approximate by name order. Order does not affect the fingerprint (hashes are sorted).
  std::sort(names.begin(), names.end());
  return names;
}

// "aa:bb:cc:dd:ee:ff" (any number of bytes) to bytes; empty on malformed text.
Bytes parseHw(std::string_view s) {
  s = TrimSpace(s);
  Bytes out;
  while (!s.empty()) {
    auto colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    // One bad part voids the whole address: "0:1b" gives the bytes 0 and 27, while "aa::bb" gives
    // none.
    if (part.empty() || part.size() > 2) return {};
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return {};
      v = v * 16 + unsigned(d);
    }
    out.push_back(static_cast<uint8_t>(v));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out;
}

class LinuxSystemInfo : public SystemInfo {
 public:
  explicit LinuxSystemInfo(LinuxSystemPaths p) : p_(std::move(p)) {}

  std::string Hostname() override {
    // The call is told of one byte less than the zeroed buffer holds, so the text stays terminated
    // even if the name is cut.
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  std::string MachineGuid() override {
    // Tried in order; an unreadable or blank file falls through to the next.
    for (const auto& f : p_.machineIdFiles) {
      std::string text;
      if (readFile(f, &text)) {
        auto t = TrimSpace(text);
        if (!t.empty()) return std::string(t);
      }
    }
    return "";
  }

  std::string VolumeSerial() override {
    struct stat root;
    if (::stat(p_.rootPath.c_str(), &root) != 0) return "";
    for (const auto& name : listDir(p_.byUuidDir)) {
      struct stat dev;
      std::string path = p_.byUuidDir + "/" + name;
      // stat follows the entry's link to the block device, so st_rdev is that device's own number,
      // while root.st_dev is the device rootPath lives on. A root without a matching block device,
      // such as an overlay, gives empty text.
      if (::stat(path.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode) && dev.st_rdev == root.st_dev) return name;
    }
    return "";
  }

  std::vector<NetAdapter> Adapters() override {
    std::vector<NetAdapter> out;
    for (const auto& name : listDir(p_.sysClassNet)) {
      std::string base = p_.sysClassNet + "/" + name;
      NetAdapter a;
      a.name = name;
      std::string text;
      if (readFile(base + "/flags", &text)) {
        // Base 0 makes strtoul accept the 0x prefix: "0x9" gives 9, which has bit 0x8 set, so the
        // adapter is a loopback.
        unsigned long flags = std::strtoul(std::string(TrimSpace(text)).c_str(), nullptr, 0);
        a.loopback = (flags & 0x8) != 0;  // IFF_LOOPBACK
      }
      // An adapter with unreadable attributes is still listed, with loopback false or hwAddr
      // empty.
      if (readFile(base + "/address", &text)) a.hwAddr = parseHw(text);
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  LinuxSystemPaths p_;
};

}  // namespace

std::unique_ptr<SystemInfo> NewLinuxSystemInfo(LinuxSystemPaths paths) {
  return std::make_unique<LinuxSystemInfo>(std::move(paths));
}

std::unique_ptr<SystemInfo> NewSystemInfo() { return NewLinuxSystemInfo(LinuxSystemPaths{}); }

}  // namespace corvane
