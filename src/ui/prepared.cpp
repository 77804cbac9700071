/*
 * Validates a host code and parks it under a random key that can be exchanged for it once.
 * ParsePrepareBody yields the digits, Prepare stores them, and Redeem hands them back while
 * removing the entry.
 */
#include "ui/prepared.h"

#include <nlohmann/json.hpp>

#include "core/rand.h"

namespace corvane {

std::string KeepDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

Result<std::string> ParsePrepareBody(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is not an object, so this covers broken JSON
  // too.
  if (!j.is_object()) return InvalidArgument("bad request");
  auto it = j.find("code");
  if (it == j.end() || !it->is_string()) return InvalidArgument("bad request");
  // "123-456 789" becomes "123456789" and passes the length check.
  std::string digits = KeepDigits(it->get_ref<const std::string&>());
  if (digits.size() != 9) return InvalidArgument("@code.must9");
  return digits;
}

PreparedTable::PreparedTable(NowFn now) : now_(std::move(now)) {}

std::string PreparedTable::Prepare(const std::string& code) {
  std::string key = RandHex(12);
  auto now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly 60 seconds old stays. Redeem does not look at the age, so purging happens
    // here alone.
    if (now - it->second.at > kPreparedMaxAge) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_[key] = Entry{code, now};
  return key;
}

std::optional<std::string> PreparedTable::Redeem(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::string code = std::move(it->second.code);
  entries_.erase(it);
  return code;
}

size_t PreparedTable::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace corvane
