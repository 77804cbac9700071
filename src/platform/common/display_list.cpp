/*
 * Turns the monitors a backend found into the list shown to the viewer, and writes each one as
 * JSON.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/displays.h"

namespace corvane {

void to_json(nlohmann::json& j, const Display& d) {
  j = nlohmann::json{{"index", d.index}, {"name", d.name}, {"x", d.x},      {"y", d.y},
                     {"w", d.w},         {"h", d.h},       {"primary", d.primary}};
}

std::vector<Display> OrderDisplays(const std::vector<Display>& found, int fallbackW, int fallbackH) {
  std::vector<Display> out;
  if (found.empty()) {
    Display d;
    d.name = "Display 1";
    d.w = fallbackW;
    d.h = fallbackH;
    d.primary = true;
    out.push_back(d);
    return out;
  }
  // Two passes rather than a sort keep the given order within each group.
  out.reserve(found.size());
  for (const Display& d : found)
    if (d.primary) out.push_back(d);
  for (const Display& d : found)
    if (!d.primary) out.push_back(d);
  // A server that names no primary monitor still has one: the first listed counts as primary.
  if (!out.front().primary) out.front().primary = true;
  // Numbering waits for the final order: a primary 2560x1440 monitor found second becomes index 0,
  // "Display 1 (2560x1440)".
  for (size_t i = 0; i < out.size(); i++) {
    out[i].index = int(i);
    char name[64];
    std::snprintf(name, sizeof name, "Display %d (%dx%d)", int(i) + 1, out[i].w, out[i].h);
    out[i].name = name;
  }
  return out;
}

}  // namespace corvane
