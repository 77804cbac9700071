/*
 * Holds one instruction text per kind in a map that starts with the built-in texts and is then
 * overlaid with files from a folder. Load builds the whole object or returns an error, Get looks a
 * text up, and Fill puts request values into it.
 */
#include "server/ai/prompts.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::rendezvous::ai {

// Generated from server/ai/prompts/*.txt (server/CMakeLists.txt).
extern const std::vector<std::pair<const char*, const char*>> kBuiltinPrompts;

const std::vector<std::string>& Prompts::Kinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> k;
    for (const auto& [name, text] : kBuiltinPrompts) k.emplace_back(name);
    return k;
  }();
  return kinds;
}

Result<Prompts> Prompts::Load(const std::string& dir) {
  Prompts p;
  for (const auto& [name, text] : kBuiltinPrompts) p.text_[name] = text;
  if (dir.empty()) return p;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return InvalidArgument("--ai-prompts: " + dir + " is not a folder");
  // Only names of built-in kinds are looked for, so other files in the folder have no effect.
  for (const auto& [name, text] : kBuiltinPrompts) {
    std::filesystem::path file = std::filesystem::path(dir) / (std::string(name) + ".txt");
    if (!std::filesystem::exists(file, ec)) continue;
    std::ifstream f(file, std::ios::binary);
    if (!f) return InvalidArgument("--ai-prompts: cannot read " + file.string());
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find_first_not_of(" \t\r\n") == std::string::npos) {
      return InvalidArgument("--ai-prompts: " + file.string() + " is empty");
    }
    p.text_[name] = ss.str();
    p.overridden_.emplace_back(name);
  }
  return p;
}

// An unknown kind gives a reference to a static empty string, which stays valid after the call.
const std::string& Prompts::Get(std::string_view kind) const {
  static const std::string empty;
  auto it = text_.find(kind);
  return it == text_.end() ? empty : it->second;
}

// Works in one pass and does not rescan inserted values, so braces inside a value stay literal.
// With w=800, "{w}x{q}" gives "800x{q}": the unmatched brace is copied alone and scanning resumes
// right after it.
std::string Prompts::Fill(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      auto close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view name = tmpl.substr(i + 1, close - i - 1);
        bool done = false;
        for (const auto& [k, v] : values) {
          if (k == name) {
            out += v;
            i = close + 1;
            done = true;
            break;
          }
        }
        if (done) continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace corvane::rendezvous::ai
