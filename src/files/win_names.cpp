/*
 * Judges one file or folder name by its bytes alone, without asking the file system.
 * CheckWindowsName runs the device test first, so "CON " is reported as reserved, and its second
 * test sees only names that merely end badly. Case folding covers ASCII letters only, which is
 * enough for the device words.
 */
#include "files/win_names.h"

#include <array>

#include "files/names.h"

namespace corvane::files {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equalsUpper(std::string_view s, std::string_view upperWord) {
  if (s.size() != upperWord.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (upper(s[i]) != upperWord[i]) return false;
  }
  return true;
}

}  // namespace

bool IsReservedWindowsName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // The device name is the part before the first dot, with spaces before that dot ignored too.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL"}) {
    if (equalsUpper(base, word)) return true;
  }
  // COM and LPT count only with a digit after them, so "COM" by itself is an ordinary name.
  if (base.size() < 4) return false;
  std::string_view head = base.substr(0, 3);
  if (!equalsUpper(head, "COM") && !equalsUpper(head, "LPT")) return false;
  // Kept as text because a superscript digit takes two bytes in UTF-8; "COM10" leaves "10" and is
  // not reserved.
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3 in UTF-8).
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

Status CheckWindowsName(std::string_view name) {
  if (IsReservedWindowsName(name)) {
    return Error(ErrCode::kInvalidArgument, "reserved name " + Quote(name) + " (a device on Windows)");
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return Error(ErrCode::kInvalidArgument, "name ends with a dot or a space: " + Quote(name));
  }
  return Ok();
}

}  // namespace corvane::files
