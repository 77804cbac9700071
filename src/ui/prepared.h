// Connection hand-off between the home page and a session page: /api/prepare stores the host code
// under a one-time view key, /ws/view redeems it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/result.h"

namespace corvane {

// Entries older than this are removed when the next key is prepared (not before).
inline constexpr Duration kPreparedMaxAge = std::chrono::seconds(60);
// Largest /api/prepare body read.
inline constexpr size_t kPrepareBodyLimit = 4096;

// Keeps only the characters '0' to '9'.
std::string KeepDigits(std::string_view s);

// Reads an /api/prepare body: a JSON object whose member "code" is a string holding exactly 9 digits
// once everything else is removed. Returns the digits, or an error whose text is the answer body:
// "bad request" (not such an object) or "@code.must9" (not 9 digits).
Result<std::string> ParsePrepareBody(std::string_view body);

// Thread-safe table of pending hand-offs, keyed by view key (24 lower-case hex digits).
class PreparedTable {
 public:
  using NowFn = std::function<Clock::time_point()>;
  explicit PreparedTable(NowFn now = [] { return Clock::now(); });

  // Removes every entry older than kPreparedMaxAge, then stores code under a new key and returns it.
  std::string Prepare(const std::string& code);
  // Looks the key up and removes it, found or not. nullopt: never issued, used, or purged.
  std::optional<std::string> Redeem(const std::string& key);
  size_t Size() const;

 private:
  struct Entry {
    std::string code;
    Clock::time_point at;
  };
  NowFn now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace corvane
