#include "ui/catalogue_text.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ui/static_files.h"

namespace corvane {
namespace {

const nlohmann::json& catalogue(const std::string& lang) {
  static std::mutex mu;
  static std::map<std::string, nlohmann::json> cache;
  static const nlohmann::json empty = nlohmann::json::object();
  // Language tags are short letters; anything else never names a file.
  if (lang.empty() || lang.size() > 12 || lang.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos) {
    return empty;
  }
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(lang);
  if (it == cache.end()) {
    const EmbeddedFile* f = FindWebFile("i18n/" + lang + ".json");
    nlohmann::json j = f ? nlohmann::json::parse(f->data, nullptr, false) : nlohmann::json();
    if (!j.is_object()) j = nlohmann::json::object();
    it = cache.emplace(lang, std::move(j)).first;
  }
  return it->second;
}

std::string lookup(const std::string& lang, const std::string& key) {
  const auto& c = catalogue(lang);
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string CatalogueText(const std::string& lang, const std::string& key) {
  if (std::string t = lookup(lang, key); !t.empty()) return t;
  if (std::string t = lookup("en", key); !t.empty()) return t;
  return key;
}

}  // namespace corvane
