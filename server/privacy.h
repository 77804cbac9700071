// The operator's privacy entries for the hosts' screen guard (--privacy FILE).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::rendezvous {

struct PrivacyConfig {
  std::vector<std::string> all;                               // sent to every host at registration
  std::map<std::string, std::vector<std::string>> perHost;    // host code -> its own list

  // The list a host has of its own, if any (sent with each "incoming").
  std::optional<std::vector<std::string>> ForHost(std::string_view code) const;
};

// Accepts a JSON list of texts, or {"all": [...], "hosts": {"CODE": [...]}}; anything else is an
// error naming what is wrong.
Result<PrivacyConfig> ParsePrivacy(std::string_view json);
Result<PrivacyConfig> LoadPrivacyFile(const std::string& path);

}  // namespace corvane::rendezvous
