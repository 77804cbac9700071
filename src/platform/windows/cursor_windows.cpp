// System cursor handles to CSS cursor names.
#include <mutex>
#include <utility>
#include <vector>

#include "platform/windows/capture_windows.h"

namespace corvane::win {

std::string CursorShapeForHandle(HCURSOR h) {
  // The shared system cursors: LoadCursorW gives every caller the same handle, the one GetCursorInfo
  // reports while it is shown. Loaded once; a cursor that fails to load is left out.
  static std::vector<std::pair<HCURSOR, const char*>> table;
  static std::once_flag once;
  std::call_once(once, [] {
    static const std::pair<int, const char*> kCursors[] = {
        {32512, "default"},      // IDC_ARROW
        {32513, "text"},         // IDC_IBEAM
        {32514, "wait"},         // IDC_WAIT
        {32515, "crosshair"},    // IDC_CROSS
        {32642, "nwse-resize"},  // IDC_SIZENWSE
        {32643, "nesw-resize"},  // IDC_SIZENESW
        {32644, "ew-resize"},    // IDC_SIZEWE
        {32645, "ns-resize"},    // IDC_SIZENS
        {32646, "move"},         // IDC_SIZEALL
        {32648, "not-allowed"},  // IDC_NO
        {32649, "pointer"},      // IDC_HAND
        {32650, "progress"},     // IDC_APPSTARTING
        {32651, "help"},         // IDC_HELP
    };
    for (const auto& [id, name] : kCursors) {
      if (HCURSOR c = LoadCursorW(nullptr, MAKEINTRESOURCEW(id))) table.emplace_back(c, name);
    }
  });
  if (h) {
    for (const auto& [c, name] : table)
      if (c == h) return name;
  }
  return "default";
}

}  // namespace corvane::win
