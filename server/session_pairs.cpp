/*
 * Keeps two maps in step, byKey_ for lookup and byExpiry_ for the order of expiry; outdated pairs
 * are dropped from both before a pair is stored or looked up.
 */
#include "server/session_pairs.h"

namespace corvane::rendezvous {
namespace {

std::string pairKey(const std::string& viewerKey, const std::string& code) { return viewerKey + "\n" + code; }

}  // namespace

void SessionPairs::expire(Clock::time_point now) {
  // A pair whose end equals now is already over.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    byKey_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

void SessionPairs::Add(const std::string& viewerKey, const std::string& code, const std::string& hostKey,
                       Clock::time_point now) {
  // With a capacity of 0 the eviction loop below would go on to use begin() of an empty index.
  if (capacity_ == 0) return;
  expire(now);
  std::string key = pairKey(viewerKey, code);
  // Taking the old pair out first lets a renewal in a full table evict nobody else.
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    byExpiry_.erase(it->second.at);
    byKey_.erase(it);
  }
  while (byKey_.size() >= capacity_) {
    byKey_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
  // Multimap iterators survive changes to other elements, so the stored one stays valid until its
  // own pair goes.
  auto at = byExpiry_.emplace(now + lifetime_, key);
  byKey_.emplace(std::move(key), Entry{hostKey, at});
}

std::optional<std::string> SessionPairs::HostOf(const std::string& viewerKey, const std::string& code,
                                                Clock::time_point now) {
  expire(now);
  auto it = byKey_.find(pairKey(viewerKey, code));
  if (it == byKey_.end()) return std::nullopt;
  return it->second.hostKey;
}

}  // namespace corvane::rendezvous
