// Server counters, rendered in the Prometheus text format for /metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::rendezvous {

struct Metrics {
  std::atomic<int64_t> hostsRegistered{0};    // gauge
  std::atomic<int64_t> sessionsRelaying{0};   // gauge
  std::atomic<uint64_t> bytesRelayed{0};      // payload bytes, both directions
  std::atomic<uint64_t> sessionsTotal{0};     // relays started
  std::atomic<uint64_t> refusedNotFound{0};
  std::atomic<uint64_t> refusedHostUnreachable{0};
  std::atomic<uint64_t> refusedHostNoResponse{0};
  std::atomic<uint64_t> refusedTooManyTries{0};
  std::atomic<uint64_t> socketsRefusedBusy{0};         // answered 503: the server is at its ceiling
  std::atomic<uint64_t> socketsRefusedPerAddress{0};   // answered 429: the address holds too many
  std::atomic<uint64_t> socketsDropped{0};             // closed unanswered, past the 503 band
  std::atomic<uint64_t> registrationsRefused{0};       // /host refused by the per-address caps
  std::atomic<uint64_t> guessLockdowns{0};             // server-wide failure budget ran dry

  // Counts one refused connect by its catalogue code ("conn.notFound", ...).
  void Refused(std::string_view code);
  std::string Render() const;
};

}  // namespace corvane::rendezvous
