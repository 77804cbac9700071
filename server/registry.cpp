/*
 * Maps each held code to one connection id and that machine's fingerprint key. Register gives back
 * a validly claimed code when it is free or held under the same key, and otherwise draws a new one
 * through freshCode. Release compares the connection id, so a replaced connection that ends late
 * cannot free the code its successor now holds.
 */
#include "server/registry.h"

#include <cstdlib>

#include "core/rand.h"
#include "core/strings.h"

namespace corvane::rendezvous {

HostRegistry::HostRegistry() : source_(&HostRegistry::RandomCode) {}

std::string HostRegistry::RandomCode() {
  // Rejection sampling keeps every one of the 10^9 codes equally likely.
  constexpr uint32_t kRange = 1'000'000'000u;
  // This is 4,000,000,000: draws from there up are thrown away, since they would favour the low
  // codes. A draw of 3,000,000,042 gives "000000042".
  constexpr uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  for (;;) {
    uint32_t v;
    RandomFill(reinterpret_cast<uint8_t*>(&v), sizeof v);
    if (v < kLimit) return StrFormat("%09u", v % kRange);
  }
}

std::string HostRegistry::freshCode() const {
  // With 10^9 codes a collision is rare; the bound only guards against a broken source.
  for (int i = 0; i < 1000; i++) {
    std::string c = source_();
    if (!byCode_.contains(c)) return c;
  }
  std::abort();
}

HostRegistry::Result HostRegistry::Register(uint64_t conn, std::string_view wantedCode, bool claimValid,
                                           const std::string& fpKey) {
  Result r;
  if (claimValid && !wantedCode.empty()) {
    std::string want(wantedCode);
    auto it = byCode_.find(want);
    if (it == byCode_.end()) {
      byCode_.emplace(want, Entry{conn, fpKey});
      r.code = want;
      r.kept = true;
      return r;
    }
    if (it->second.fpKey == fpKey) {
      // A connection that registers again under its own code replaces nobody.
      if (it->second.conn != conn) r.replaced = it->second.conn;
      it->second.conn = conn;
      r.code = want;
      r.kept = true;
      return r;
    }
  }
  // Reached without a valid claim, or when a different machine holds the wanted code; kept stays
  // false.
  r.code = freshCode();
  byCode_.emplace(r.code, Entry{conn, fpKey});
  return r;
}

bool HostRegistry::Release(uint64_t conn, const std::string& code) {
  auto it = byCode_.find(code);
  if (it == byCode_.end() || it->second.conn != conn) return false;
  byCode_.erase(it);
  return true;
}

std::optional<uint64_t> HostRegistry::Holder(const std::string& code) const {
  auto it = byCode_.find(code);
  if (it == byCode_.end()) return std::nullopt;
  return it->second.conn;
}

std::optional<std::string> HostRegistry::FpKey(const std::string& code) const {
  auto it = byCode_.find(code);
  if (it == byCode_.end()) return std::nullopt;
  return it->second.fpKey;
}

}  // namespace corvane::rendezvous
