/*
 * Turns Windows path text into one cleaned form without asking the file system. An absolute path
 * is split into a root, which rootOf recognises and normalises, and the parts below it, which
 * cleanBelow rebuilds with single backslashes. WindowsAbsClean takes the root from the path or
 * else from cwd. WindowsParent needs a path already cleaned this way, since it looks for
 * backslashes only.
 */
#include "files/win_paths.h"

namespace corvane::files {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The root of an absolute path ("C:\" or "\\server\share\") and the length of text it takes, or an
// empty root when p is not absolute.
std::string rootOf(std::string_view p, size_t* used) {
  if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSep(p[2])) {
    *used = 3;
    return std::string(1, upper(p[0])) + ":\\";
  }
  if (p.size() >= 2 && p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t server = 2;
    while (server < p.size() && !isSep(p[server])) server++;
    size_t share = server + 1;
    while (share < p.size() && !isSep(p[share])) share++;
    // A server without a share is no root: "\\srv" and "\\srv\" both give the empty result.
    if (server >= p.size() || share == server + 1) return "";
    *used = share < p.size() ? share + 1 : share;
    return "\\\\" + std::string(p.substr(2, server - 2)) + "\\" + std::string(p.substr(server + 1, share - server - 1)) +
           "\\";
  }
  return "";
}

std::string cleanBelow(const std::string& root, std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSep(rest[end])) end++;
    std::string_view part = rest.substr(i, end - i);
    if (part == "..") {
      // At the root there is nothing to pop, so "a\..\..\b" becomes "b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  return out;
}

}  // namespace

std::vector<std::string> DriveRoots(uint32_t mask) {
  std::vector<std::string> out;
  for (int i = 0; i < 26; i++) {
    if (mask & (1u << i)) out.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
  }
  return out;
}

std::string WindowsAbsClean(std::string_view path, std::string_view cwd) {
  size_t used = 0;
  std::string root = rootOf(path, &used);
  if (!root.empty()) return cleanBelow(root, path.substr(used));
  size_t cwdUsed = 0;
  std::string cwdRoot = rootOf(cwd, &cwdUsed);
  if (cwdRoot.empty()) cwdRoot = "C:\\";
  // A leading separator drops cwd's folders but keeps its root, which may be a share.
  if (!path.empty() && isSep(path[0])) return cleanBelow(cwdRoot, path.substr(1));
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
    std::string drive = std::string(1, upper(path[0])) + ":\\";
    if (drive != cwdRoot) return cleanBelow(drive, path.substr(2));
    path = path.substr(2);
  }
  // For cwd "C:\Users" and path "..\x" this joins "Users\..\x", which cleans to "C:\x". If cwd has
  // no root, cwdUsed is still 0 and all of cwd goes below "C:\".
  std::string joined = std::string(cwd.substr(std::min(cwdUsed, cwd.size()))) + "\\" + std::string(path);
  return cleanBelow(cwdRoot, joined);
}

std::string WindowsParent(std::string_view abs) {
  size_t used = 0;
  std::string root = rootOf(abs, &used);
  if (root.empty() || abs.size() <= used) return "";
  size_t sep = abs.find_last_of('\\');
  // In "C:\a" the last backslash belongs to the root, so the root is returned with its separator;
  // "C:\a\b" gives "C:\a".
  if (sep == std::string_view::npos || sep < used) return root;
  return std::string(abs.substr(0, sep));
}

}  // namespace corvane::files
