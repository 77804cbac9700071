// Fuzzes taking the installer out of a downloaded archive (the ZIP reader): whatever the archive
// holds, at most one file is written, directly in the target folder, under an installer's name.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/update.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Memory-backed /dev/shm unless TMPDIR says otherwise: every run makes and removes files, and on
// a disk that is ten times slower.
fs::path scratch() {
  std::error_code ec;
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& root = *new std::string([] {
    std::string tmpl = (scratch() / "corvane-fuzz-zip-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }());
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleanup;
  const std::string archive = root + "/update.zip", out = root + "/out";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  fs::create_directories(out);
  auto got = corvane::update::extractInstaller(archive, out);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    (void)e;
    files++;
  }
  if (got.has_value()) {
    fs::path p(*got);
    check(p.parent_path() == fs::path(out));
    std::string name = p.filename().string();
    check(name.rfind(corvane::update::kInstallerPrefix, 0) == 0);
    check(fs::is_regular_file(p));
    check(files == 1);
  } else {
    check(files <= 1);  // an entry that failed midway may leave its partial file
  }
  // Nothing next to the archive or the target folder.
  for (const auto& e : fs::directory_iterator(root)) {
    std::string n = e.path().filename().string();
    check(n == "update.zip" || n == "out");
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}
