#pragma once
// Which viewers opened a session with which host code, and the computer that held the code then.
// A viewer whose handshake the host accepted has proved it knows the code; for a while afterwards it
// may read and add to that computer's case history. Knowing or guessing a code alone gives nothing.
//
// Bounded: at most `capacity` pairs; when full, the pair closest to expiry goes first (dropping a pair
// only takes a right away). Expiry runs through an index ordered by time, so no call scans the table.
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace corvane::rendezvous {

class SessionPairs {
 public:
  using Clock = std::chrono::steady_clock;

  SessionPairs(size_t capacity, Clock::duration lifetime) : capacity_(capacity), lifetime_(lifetime) {}

  // Records that viewerKey (a canonical fingerprint) passed the handshake of code, then held by hostKey.
  // A repeat renews the pair and takes the newest host.
  void Add(const std::string& viewerKey, const std::string& code, const std::string& hostKey, Clock::time_point now);
  // The computer (canonical fingerprint) viewerKey reached through code, while the pair lasts.
  std::optional<std::string> HostOf(const std::string& viewerKey, const std::string& code, Clock::time_point now);
  size_t size() const { return byKey_.size(); }

 private:
  void expire(Clock::time_point now);

  struct Entry {
    std::string hostKey;
    std::multimap<Clock::time_point, std::string>::iterator at;  // its place in byExpiry_
  };
  size_t capacity_;
  Clock::duration lifetime_;
  std::map<std::string, Entry> byKey_;  // viewer key, a line end, the code
  std::multimap<Clock::time_point, std::string> byExpiry_;
};

}  // namespace corvane::rendezvous
