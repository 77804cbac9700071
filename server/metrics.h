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

  // Counts one refused connect by its catalogue code ("conn.notFound", ...).
  void Refused(std::string_view code);
  std::string Render() const;
};

}  // namespace corvane::rendezvous
