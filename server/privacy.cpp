/*
 * Turns the operator's privacy JSON into a PrivacyConfig. LoadPrivacyFile reads the whole file and
 * hands the text to ParsePrivacy, which takes a bare list or an object and checks each list
 * through textList. Parsing ends at the first error, so a caller gets a complete config or none.
 * ForHost then looks up a code in the result.
 */
#include "server/privacy.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/protocol.h"

namespace corvane::rendezvous {
namespace {

using nlohmann::json;

Result<std::vector<std::string>> textList(const json& j, const std::string& where) {
  if (!j.is_array()) return InvalidArgument(where + ": expected a list of texts");
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return InvalidArgument(where + ": expected a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// An empty list entered for a host is still returned as a list; nullopt means the host has no
// entry.
std::optional<std::vector<std::string>> PrivacyConfig::ForHost(std::string_view code) const {
  auto it = perHost.find(std::string(code));
  if (it == perHost.end()) return std::nullopt;
  return it->second;
}

Result<PrivacyConfig> ParsePrivacy(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return InvalidArgument("privacy: not valid JSON");
  PrivacyConfig cfg;
  // The bare list is short for an object with just "all": ["x"] gives all = {"x"} and an empty
  // perHost.
  if (j.is_array()) {
    ASSIGN_OR_RETURN(cfg.all, textList(j, "privacy"));
    return cfg;
  }
  if (!j.is_object()) return InvalidArgument("privacy: expected a list or an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "all") {
      ASSIGN_OR_RETURN(cfg.all, textList(it.value(), "privacy \"all\""));
    } else if (it.key() == "hosts") {
      if (!it.value().is_object()) return InvalidArgument("privacy \"hosts\": expected an object");
      for (auto h = it.value().begin(); h != it.value().end(); ++h) {
        // A key of another shape, such as the eight digits 12345678, fails the whole parse instead
        // of being skipped.
        if (!IsHostCode(h.key())) {
          return InvalidArgument("privacy \"hosts\": \"" + h.key() + "\" is not a 9-digit host code");
        }
        ASSIGN_OR_RETURN(cfg.perHost[h.key()], textList(h.value(), "privacy \"hosts\" \"" + h.key() + "\""));
      }
    } else {
      return InvalidArgument("privacy: unknown member \"" + it.key() + "\"");
    }
  }
  return cfg;
}

Result<PrivacyConfig> LoadPrivacyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NotFound("privacy: cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto cfg = ParsePrivacy(ss.str());
  // ParsePrivacy does not know the path, so it is added to the error here.
  if (!cfg.has_value()) return cfg.error().wrap(path);
  return cfg;
}

}  // namespace corvane::rendezvous
