/*
 * Turns a relative path into parts that can be stored, and finds free names. safeRel splits and
 * vets the path, and its parts go on to PathFits, which measures them against limits that each
 * platform defines in its own source file. Both put received text through Quote before it enters
 * an error message. uniqueName stands apart: it takes a folder and a name and queries the file
 * system.
 */
#include "files/names.h"

#include <filesystem>

#include "core/strings.h"
#include "core/sys.h"

namespace corvane::files {

namespace {

// Anything at p, a dangling link included.
bool exists(const std::string& p) {
  std::error_code ec;
  // An error counts as absent; otherwise a lasting one would keep the loop in uniqueName from
  // ending.
  return std::filesystem::symlink_status(Utf8Path(p), ec).type() != std::filesystem::file_type::not_found && !ec;
}

// "/" is not in the list because safeRel has already split on it. Without the cast, UTF-8 bytes
// from 0x80 up would be negative where char is signed, and would be replaced too.
char replaced(char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '\\':
      return '_';
    default:
      return (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += StrFormat("\\x%02x", c);
        else out += char(c);
    }
  }
  return out + "\"";
}

Result<std::vector<std::string>> safeRel(const std::string& rel) {
  auto invalid = [&] { return Error(ErrCode::kInvalidArgument, "invalid path " + Quote(rel)); };
  if (rel.empty() || rel[0] == '/') return invalid();
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A doubled or trailing "/" gives an empty part and is refused here. Replacement comes after
    // and swaps byte for byte, so lengths stay the same: "a?/b:c" gives "a_" and "b_c".
    if (part.empty() || part == "." || part == "..") return invalid();
    for (char& c : part) c = replaced(c);
    RETURN_IF_ERROR(CheckSystemName(part));
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

Status PathFits(size_t destBytes, const std::string& rel, const std::vector<std::string>& parts, size_t reserve) {
  // dest + "/" + rel + reserve must fit.
  size_t room = kMaxPathBytes > destBytes + 1 + reserve ? kMaxPathBytes - destBytes - 1 - reserve : 0;
  // With a limit of 4095, destBytes 10 and reserve 7, room is 4077. Room is 0 when the folder
  // alone uses up the limit, as the unsigned subtraction would wrap.
  if (rel.size() > room) {
    return Error(ErrCode::kInvalidArgument, StrFormat("path too long: %zu bytes in %zu parts (at most %zu under this folder)",
                                                      rel.size(), parts.size(), room));
  }
  for (size_t i = 0; i < parts.size(); i++) {
    // Only the last part gets the suffix that reserve stands for: with a limit of 255 and reserve
    // 7, it may have 248 bytes.
    size_t limit = i + 1 == parts.size() ? kMaxNameBytes - reserve : kMaxNameBytes;
    if (parts[i].size() > limit) {
      constexpr size_t kShown = 40;
      std::string shown = Quote(std::string_view(parts[i]).substr(0, kShown));
      if (parts[i].size() > kShown) shown += "...";
      return Error(ErrCode::kInvalidArgument,
                   StrFormat("name too long: %s (%zu bytes, at most %zu)", shown.c_str(), parts[i].size(), limit));
    }
  }
  return Ok();
}

std::string uniqueName(const std::string& folder, const std::string& name) {
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  if (!exists(prefix + name)) return name;
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.find_last_of('.');
  std::string base = name, ext;
  // A dot before the last separator belongs to a folder: "a.b/c" becomes "a.b/c (1)", while
  // "x.tar.gz" becomes "x.tar (1).gz".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned long n = 1;; n++) {
    std::string cand = base + " (" + std::to_string(n) + ")" + ext;
    if (!exists(prefix + cand)) return cand;
  }
}

}  // namespace corvane::files
