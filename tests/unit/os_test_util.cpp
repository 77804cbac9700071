// The parts of the test helpers that are the same on every system.
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "os_test_util.h"

namespace corvane::testing {

std::string MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  std::error_code ec;
  for (int tries = 0; tries < 100; tries++) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(rd()));
    std::filesystem::path p = std::filesystem::temp_directory_path() / (prefix + name);
    if (std::filesystem::create_directory(p, ec)) return p.generic_string();
  }
  throw std::runtime_error("temporary folder: " + ec.message());
}

}  // namespace corvane::testing
