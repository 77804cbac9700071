// Fuzzes reading config.json: any text decodes without a crash, and what it decoded to is written
// and read back to the same values with no problem reported.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  corvane::ConfigValues v = corvane::Config::Decode(text, &problem);
  std::string again = corvane::Config::Encode(v);
  std::string problem2;
  corvane::ConfigValues w = corvane::Config::Decode(again, &problem2);
  if (!problem2.empty() || w.requireAccept != v.requireAccept || w.disableP2P != v.disableP2P || w.lang != v.lang) {
    std::abort();
  }
  return 0;
}
