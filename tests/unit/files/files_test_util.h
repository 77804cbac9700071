// A temporary folder per test and small file helpers.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::files::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // A fresh folder of a random name; a failure (a full disk, say) fails the test with the reason.
    std::random_device rd;
    std::error_code ec;
    for (int tries = 0; tries < 100; tries++) {
      char name[32];
      std::snprintf(name, sizeof name, "corvane-files-%08x", static_cast<unsigned>(rd()));
      fs::path p = fs::temp_directory_path() / name;
      if (fs::create_directory(p, ec)) {
        path_ = p.generic_string();
        return;
      }
    }
    throw std::runtime_error("temporary folder: " + ec.message());
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only folders made by a test must become writable again to be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  // The temporary stream closes at the end of the statement, so the content can be read back right
  // after the call.
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path under root, relative to it, sorted; folders end with "/", links with "@".
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_symlink()) rel += "@";
    else if (e.is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  // The same seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

}  // namespace corvane::files::testing
