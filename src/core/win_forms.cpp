#include "core/win_forms.h"

#include <vector>

namespace corvane {

std::string BackslashPath(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

namespace {

bool isDriveAbsolute(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         p[2] == '\\';
}

// Resolves "." and ".." after the first `keep` characters (the root), and merges repeated separators.
std::string resolveDots(std::string_view p, size_t keep) {
  std::vector<std::string_view> parts;
  size_t i = keep;
  while (i <= p.size()) {
    size_t end = p.find('\\', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out(p.substr(0, keep));
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (!p.empty() && p.back() == '\\' && !parts.empty()) out += '\\';
  return out;
}

}  // namespace

std::string WindowsLongPath(std::string_view in) {
  std::string p = BackslashPath(in);
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) return p;
  if (p.size() < kWindowsShortPathLimit) return p;
  if (isDriveAbsolute(p)) return "\\\\?\\" + resolveDots(p, 3);
  if (p.size() > 2 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share\rest: the root is server and share.
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    if (share == std::string::npos) return p;
    std::string resolved = resolveDots(p, share + 1);
    return "\\\\?\\UNC\\" + resolved.substr(2);
  }
  return p;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        slashes++;
        continue;
      }
      // Backslashes count only before a quote: doubled there, and the quote escaped.
      if (c == '"') out.append(slashes * 2 + 1, '\\');
      else out.append(slashes, '\\');
      slashes = 0;
      out += c;
    }
    // Before the closing quote every backslash doubles.
    out.append(slashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace corvane
