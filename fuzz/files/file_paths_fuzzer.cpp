// Fuzzes the checks of a relative path from the peer (safeRel, PathFits, Quote): an accepted path
// splits into parts that are names (no separator, no empty, "." or ".." part, none of the replaced
// characters left), joined they are exactly as long as the path, and what fits the limits fits them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/names.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::files;
  // The first two bytes choose the destination's length (0 to 4,095 bytes); the rest is the path.
  size_t destBytes = size >= 2 ? ((size_t(data[0]) << 8) | data[1]) % 4096 : 0;
  std::string rel(reinterpret_cast<const char*>(data) + (size >= 2 ? 2 : 0), size >= 2 ? size - 2 : 0);
  std::string quoted = Quote(rel);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (unsigned char c : quoted) check(c >= 0x20 && c != 0x7f);

  auto parts = safeRel(rel);
  if (!parts.has_value()) {
    check(parts.error().text() == "invalid path " + quoted);
    return 0;
  }
  check(!parts->empty());
  size_t joined = parts->size() - 1;
  for (const auto& p : *parts) {
    check(!p.empty() && p != "." && p != "..");
    for (unsigned char c : p) check(c >= 0x20 && c != 0x7f && c != '/' && std::string("<>:\"|?*\\").find(char(c)) == std::string::npos);
    joined += p.size();
  }
  check(joined == rel.size());

  for (size_t reserve : {size_t(0), size_t(7)}) {
    auto fits = PathFits(destBytes, rel, *parts, reserve);
    bool within = destBytes + 1 + rel.size() + reserve <= kMaxPathBytes;
    for (size_t i = 0; i < parts->size(); i++) {
      within = within && (*parts)[i].size() + (i + 1 == parts->size() ? reserve : 0) <= kMaxNameBytes;
    }
    check(fits.has_value() == within);
    if (!fits.has_value()) {
      const std::string& t = fits.error().text();
      check(t.rfind("path too long: ", 0) == 0 || t.rfind("name too long: ", 0) == 0);
      check(t.size() < 200);
    }
  }
  return 0;
}
