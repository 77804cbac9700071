// Server counters, rendered in the Prometheus text format for /metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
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

  // AI requests by outcome: "ok", then the catalogue codes of kAiOutcomes.
  static constexpr std::array<const char*, 8> kAiOutcomes = {"ok",       "ai.off",  "ai.failed", "ai.refused",
                                                             "ai.quota", "ai.orgQuota", "ai.busy", "ai.bad"};
  std::array<std::atomic<uint64_t>, kAiOutcomes.size()> aiRequests{};

  // More lines in the same format, appended by Render (a node's cluster figures); may be empty.
  std::function<std::string()> more;

  // Counts one refused connect by its catalogue code ("conn.notFound", ...).
  void Refused(std::string_view code);
  // Counts one AI request by its outcome ("ok" or the failure's code).
  void AiRequest(std::string_view outcome);
  std::string Render() const;
};

}  // namespace corvane::rendezvous
