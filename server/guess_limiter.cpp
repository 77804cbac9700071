#include "server/guess_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvane::rendezvous {

bool GuessLimiter::blocked(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  return it != t.end() && now < it->second.blockedUntil;
}

bool GuessLimiter::Blocked(const std::string& addrKey, const std::string& code, Clock::time_point now) {
  bool a = blocked(byAddr_, addrKey, now);
  bool c = !code.empty() && blocked(byCode_, code, now);
  return a || c;
}

void GuessLimiter::record(Table& t, const std::string& key, int limit, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) {
    makeRoom(t, now);
    it = t.emplace(key, Track{}).first;
  }
  Track& tr = it->second;
  auto windowStart = now - limits_.window;
  std::erase_if(tr.fails, [&](Clock::time_point f) { return f <= windowStart; });
  tr.fails.push_back(now);
  if (static_cast<int>(tr.fails.size()) >= limit) {
    tr.blockedUntil = now + limits_.block;
    tr.fails.clear();
    tr.fails.shrink_to_fit();
  }
}

void GuessLimiter::RecordFailure(const std::string& addrKey, const std::string& code, Clock::time_point now) {
  record(byAddr_, addrKey, limits_.perAddress, now);
  if (!code.empty()) record(byCode_, code, limits_.perCode, now);
}

void GuessLimiter::makeRoom(Table& t, Clock::time_point now) {
  if (t.size() < limits_.maxKeys) return;
  auto windowStart = now - limits_.window;
  // Forget what no longer matters: no block in force and no failure inside the window.
  std::erase_if(t, [&](const auto& kv) {
    const Track& tr = kv.second;
    return now >= tr.blockedUntil && (tr.fails.empty() || tr.fails.back() <= windowStart);
  });
  // Under a flood of distinct keys, give up counting for unblocked keys before blocked ones.
  for (auto it = t.begin(); t.size() >= limits_.maxKeys && it != t.end();) {
    if (now >= it->second.blockedUntil) it = t.erase(it);
    else ++it;
  }
  // Every entry blocked: drop the one whose block ends first.
  if (t.size() >= limits_.maxKeys) {
    auto first = std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
      return a.second.blockedUntil < b.second.blockedUntil;
    });
    t.erase(first);
  }
}

std::string AddressKey(std::string_view ipText) {
  std::string ip(ipText);
  // Strip a zone ("fe80::1%eth0") before parsing.
  std::string plain = ip.substr(0, ip.find('%'));
  in6_addr a6;
  if (inet_pton(AF_INET6, plain.c_str(), &a6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf);
      return buf;
    }
    std::memset(a6.s6_addr + 8, 0, 8);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return std::string(buf) + "/64";
  }
  return ip;
}

}  // namespace corvane::rendezvous
