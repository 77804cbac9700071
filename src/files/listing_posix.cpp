// The file panel's places and listings on POSIX.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "files/listing.h"

namespace corvane::files {

namespace {

// stat follows links, so a link to a folder counts as a folder, while a dangling link or an
// unreachable path does not.
bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string baseName(const std::string& p) {
  auto i = p.find_last_of('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The value of XDG_<key>_DIR in user-dirs.dirs, with "$HOME" expanded; "" when not set there.
std::string xdgUserDir(const std::string& home, const std::string& key) {
  std::string cfg;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) cfg = x;
  else cfg = home + "/.config";
  std::ifstream in(cfg + "/user-dirs.dirs");
  std::string line, want = "XDG_" + key + "_DIR=";
  while (std::getline(in, line)) {
    // The key must stand at the very start of the line, so a line commented out with "#" never
    // matches.
    if (line.rfind(want, 0) != 0) continue;
    std::string v = line.substr(want.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Dropping the five characters of "$HOME" leaves the rest: with home /home/u, "$HOME/Docs"
    // becomes /home/u/Docs.
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    // The first matching line decides. An empty or relative value ends the search, and Shortcuts
    // then falls back to its default name under home.
    if (v.empty() || v[0] != '/') return "";
    // A user folder set to the home folder itself means "not configured".
    if (AbsClean(v) == AbsClean(home)) return "";
    return v;
  }
  return "";
}

}  // namespace

// Works on the text alone, so links are not resolved and the path need not exist: "/a/./b//../c"
// becomes "/a/c". A relative or empty path starts from the current folder.
std::string AbsClean(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    char buf[4096];
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    p = cwd + "/" + p;
  }
  std::vector<std::string> parts;
  std::stringstream ss(p);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to drop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto& x : parts) out += "/" + x;
  return out.empty() ? "/" : out;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::vector<Entry> Shortcuts(const std::string& home) {
  std::vector<Entry> out;
  if (home.empty()) return out;
  const std::pair<const char*, const char*> names[] = {
      {"Desktop", "DESKTOP"}, {"Documents", "DOCUMENTS"}, {"Downloads", "DOWNLOAD"}};
  std::set<std::string> seen;
  for (auto [name, key] : names) {
    std::string p = xdgUserDir(home, key);
    if (p.empty()) p = home + "/" + name;
    p = AbsClean(p);
    // Two keys may be set to the same folder. Since p is already cleaned, equal folders compare
    // equal as text and the second is skipped.
    if (!isDir(p) || !seen.insert(p).second) continue;
    Entry e;
    e.name = std::string("\u2605 ") + baseName(p);
    e.path = p;
    e.dir = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> Roots() {
  std::vector<Entry> out = Shortcuts(HomeDir());
  Entry root;
  root.name = root.path = "/";
  root.dir = true;
  out.push_back(root);
  std::ifstream in("/proc/self/mounts");
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& p : VolumePoints(ParseMounts(ss.str()))) {
    // A mount point can also be a single file, which cannot be listed as a place.
    if (!isDir(p)) continue;
    Entry e;
    e.name = e.path = p;
    e.dir = true;
    out.push_back(std::move(e));
  }
  return out;
}

Listing List(const std::string& path) {
  Listing l;
  if (path.empty()) {
    l.entries = Roots();
    return l;
  }
  l.path = AbsClean(path);
  auto slash = l.path.find_last_of('/');
  // Both "/" and "/home" have their last slash at 0 and get "/" here; the next line then blanks
  // the parent of the root itself, where going up ends.
  std::string parent = slash == 0 ? "/" : l.path.substr(0, slash);
  l.parent = parent == l.path ? "" : parent;
  DIR* d = ::opendir(l.path.c_str());
  if (!d) {
    l.err = std::strerror(errno);
    return l;
  }
  std::string prefix = l.path == "/" ? "/" : l.path + "/";
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = name;
    e.path = prefix + name;
    struct stat st;
    // An entry deleted since readdir returned it fails here and is left out, without failing the
    // whole listing.
    if (::lstat(e.path.c_str(), &st) != 0) continue;
    e.dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      struct stat tst;
      // Only the folder flag comes from the link's target; time and size stay the link's own. A
      // dangling link keeps the false set above and shows as a file.
      if (::stat(e.path.c_str(), &tst) == 0) e.dir = S_ISDIR(tst.st_mode);
    }
    e.mtime = static_cast<int64_t>(st.st_mtime);
    e.size = e.dir ? 0 : static_cast<int64_t>(st.st_size);
    l.entries.push_back(std::move(e));
  }
  ::closedir(d);
  SortEntries(l.entries);
  return l;
}

}  // namespace corvane::files
