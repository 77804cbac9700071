// Which display of a session's display list is streamed. The stream loop captures it, and the input
// side maps the viewer's pointer into it and releases held buttons there, so all of them ask this one
// function.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

// displays[index] when index is a position in the list, else the first display; null when the list is
// empty. D is any display record (the platform's Display in the program, plain records in tests).
template <typename D>
const D* StreamedDisplayOf(const std::vector<D>& displays, int64_t index) {
  if (displays.empty()) return nullptr;
  if (index >= 0 && static_cast<uint64_t>(index) < displays.size()) return &displays[static_cast<size_t>(index)];
  return &displays.front();
}

}  // namespace corvane
