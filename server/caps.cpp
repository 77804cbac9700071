/*
 * Limits load by counting what an address holds at once, how fast a key acts and how many sockets
 * are open. CapKeys turns an address into the keys KeyCounter counts under, and SocketCaps keeps
 * its per-address share in such a counter. A successful TryAdd needs a matching Remove, and an
 * Open its Release.
 */
#include "server/caps.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvane::rendezvous {
namespace {

// Clears whole bytes only, so bits must be a multiple of 8.
std::string v6Net(in6_addr a, int bits) {
  for (int i = bits / 8; i < 16; i++) a.s6_addr[i] = 0;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace

// An IPv4 address gives one key, an IPv6 address three: a:b:c:d::5 counts as itself, as
// a:b:c:d::/64 and as a:b:c::/48. An IPv4-mapped IPv6 address becomes plain IPv4, so both
// spellings share a count. Text that parses as neither is its own key.
std::vector<CapKey> CapKeys(std::string_view ipText) {
  std::string plain(ipText.substr(0, ipText.find('%')));
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, plain.c_str(), &a4) == 1) return {{CapLevel::kAddr, plain}};
  if (inet_pton(AF_INET6, plain.c_str(), &a6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char buf[INET6_ADDRSTRLEN];
    if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
      inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf);
      return {{CapLevel::kAddr, buf}};
    }
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return {{CapLevel::kAddr, buf}, {CapLevel::kV6Net64, v6Net(a6, 64)}, {CapLevel::kV6Net48, v6Net(a6, 48)}};
  }
  return {{CapLevel::kAddr, std::string(ipText)}};
}

// ---------------------------------------------------------------------------------------------------

bool KeyCounter::CanAdd(std::string_view ip, size_t extraLimit) const {
  for (const auto& k : CapKeys(ip)) {
    size_t limit = limits_[static_cast<int>(k.level)];
    if (extraLimit != 0) limit = std::min(limit, extraLimit);
    auto it = counts_.find(k.key);
    if (limit == 0 || (it != counts_.end() && it->second >= limit)) return false;
  }
  return true;
}

// Checks all levels before counting any, so a refusal leaves no count behind.
bool KeyCounter::TryAdd(std::string_view ip, size_t extraLimit) {
  if (!CanAdd(ip, extraLimit)) return false;
  for (const auto& k : CapKeys(ip)) counts_[k.key]++;
  return true;
}

void KeyCounter::Remove(std::string_view ip) {
  for (const auto& k : CapKeys(ip)) {
    auto it = counts_.find(k.key);
    if (it == counts_.end()) continue;
    if (--it->second == 0) counts_.erase(it);
  }
}

size_t KeyCounter::Count(std::string_view ip) const {
  auto it = counts_.find(CapKeys(ip).front().key);
  return it == counts_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------------

bool RateGate::Take(const std::string& key, Clock::time_point now) {
  // byFull_ orders keys by when their bucket is full again; dropping such a bucket loses nothing,
  // as a new one starts at burst_.
  while (!byFull_.empty() && byFull_.begin()->first <= now) {
    map_.erase(byFull_.begin()->second);
    byFull_.erase(byFull_.begin());
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    if (map_.size() >= maxKeys_) return false;
    it = map_.emplace(key, Bucket{burst_, now, byFull_.end()}).first;
  } else {
    double elapsed = std::chrono::duration<double>(now - it->second.at).count();
    it->second.tokens = std::min(burst_, it->second.tokens + std::max(0.0, elapsed) * perSecond_);
    it->second.at = now;
  }
  Bucket& b = it->second;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  if (b.full != byFull_.end()) byFull_.erase(b.full);
  // With burst_ 5 and perSecond_ 2, a first take leaves 4 tokens and the bucket is full 0.5 s
  // later.
  auto refill = std::chrono::duration<double>((burst_ - b.tokens) / perSecond_);
  b.full = byFull_.emplace(now + std::chrono::duration_cast<Clock::duration>(refill), key);
  return true;
}

// ---------------------------------------------------------------------------------------------------

SocketCaps::Verdict SocketCaps::Open(std::string_view ip, bool countAddress) {
  // Sockets answered kBusy or kTooMany still occupy open_ until Release; only kDrop counts
  // nothing.
  if (open_ >= limits_.maxConnections + limits_.refuseBand) return Verdict::kDrop;
  open_++;
  if (served_ >= limits_.maxConnections) return Verdict::kBusy;
  if (countAddress) {
    // At least 1, because TryAdd would take 0 as no extra limit.
    size_t share = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(limits_.maxConnections) *
                                                           limits_.addressShare));
    if (!perAddr_.TryAdd(ip, share)) return Verdict::kTooMany;
  }
  served_++;
  return Verdict::kServe;
}

void SocketCaps::Release(std::string_view ip, Verdict v, bool countAddress) {
  // v and countAddress must be those of the Open being undone, or the counts drift.
  if (v == Verdict::kDrop) return;
  open_--;
  if (v != Verdict::kServe) return;
  served_--;
  if (countAddress) perAddr_.Remove(ip);
}

size_t ConnectionCeiling(size_t fileLimit, size_t refuseBand) {
  // The server's own descriptors: listener, UDP probe, epoll, timers, standard streams, data files.
  constexpr size_t kOwn = 32;
  // A fileLimit of 1024 with a refuseBand of 64 gives 928; at refuseBand + 40 or below the result
  // is 8.
  if (fileLimit <= kOwn + refuseBand + 8) return 8;
  return fileLimit - kOwn - refuseBand;
}

}  // namespace corvane::rendezvous
