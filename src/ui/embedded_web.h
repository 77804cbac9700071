// The front-end files (the folder web/), embedded into the program at build time by embed_web.cmake.
#pragma once

#include <span>
#include <string_view>

namespace corvane {

struct EmbeddedFile {
  std::string_view path;  // relative to web/, with '/' separators: "index.html", "i18n/en.json"
  std::string_view data;
};

// Every embedded file, sorted by path. The data lives for the whole process.
std::span<const EmbeddedFile> EmbeddedWebFiles();

}  // namespace corvane
