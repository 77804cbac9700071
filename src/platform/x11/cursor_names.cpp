/*
 * Translates the name of an X cursor into a CSS cursor name. The lookup is a linear scan over a
 * constant table of pairs, and a name that is not in it yields "default", so the caller gets a
 * non-null string for any input. Nothing else is kept between calls.
 */
#include <utility>

#include "platform/x11/capture_x11.h"

namespace corvane::x11 {

const char* CursorShapeForName(std::string_view xName) {
  // Cursor themes name their cursors after the core cursor font ("left_ptr", "xterm", ...), after
  // CSS ("text", "pointer", ...) or after older toolkit names; all of them map to the CSS name.
  static const std::pair<std::string_view, const char*> kNames[] = {
      {"default", "default"},
      {"left_ptr", "default"},
      {"arrow", "default"},
      {"top_left_arrow", "default"},
      {"text", "text"},
      {"xterm", "text"},
      {"ibeam", "text"},
      {"wait", "wait"},
      {"watch", "wait"},
      {"crosshair", "crosshair"},
      {"cross", "crosshair"},
      {"tcross", "crosshair"},
      {"nwse-resize", "nwse-resize"},
      {"bottom_right_corner", "nwse-resize"},
      {"top_left_corner", "nwse-resize"},
      {"size_fdiag", "nwse-resize"},
      {"nesw-resize", "nesw-resize"},
      {"bottom_left_corner", "nesw-resize"},
      {"top_right_corner", "nesw-resize"},
      {"size_bdiag", "nesw-resize"},
      {"ew-resize", "ew-resize"},
      {"sb_h_double_arrow", "ew-resize"},
      {"h_double_arrow", "ew-resize"},
      {"size_hor", "ew-resize"},
      {"ns-resize", "ns-resize"},
      {"sb_v_double_arrow", "ns-resize"},
      {"v_double_arrow", "ns-resize"},
      {"size_ver", "ns-resize"},
      {"move", "move"},
      {"fleur", "move"},
      {"size_all", "move"},
      {"all-scroll", "move"},
      {"not-allowed", "not-allowed"},
      {"crossed_circle", "not-allowed"},
      {"forbidden", "not-allowed"},
      {"no-drop", "not-allowed"},
      {"pointer", "pointer"},
      {"hand2", "pointer"},
      {"hand1", "pointer"},
      {"hand", "pointer"},
      {"pointing_hand", "pointer"},
      {"progress", "progress"},
      {"left_ptr_watch", "progress"},
      {"half-busy", "progress"},
      {"help", "help"},
      {"question_arrow", "help"},
      {"whats_this", "help"},
      {"left_ptr_help", "help"},
  };
  // The whole name must match, case included: "left_ptr_watch" passes over the "left_ptr" row and
  // gives "progress". The returned pointer refers to a string literal, so it stays valid for the
  // life of the program and must not be freed.
  for (const auto& [name, shape] : kNames)
    if (name == xName) return shape;
  // An empty name also ends up here, as no row has one.
  return "default";
}

}  // namespace corvane::x11
