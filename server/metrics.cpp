/*
 * Counts events by their code and turns the counters into one Prometheus text page. Other parts of
 * the server increment the atomic fields directly or go through the two counting methods, which
 * map a code string to a field. Render then reads the fields one after another, so a page is not a
 * single snapshot: a counter may move while the text is being built.
 */
#include "server/metrics.h"

#include "core/strings.h"

namespace corvane::rendezvous {

// Two codes share one counter: an unknown code and a host that closed both count as not found. A
// code outside this list changes nothing.
void Metrics::Refused(std::string_view code) {
  if (code == "conn.notFound" || code == "conn.hostClosed") refusedNotFound++;
  else if (code == "conn.hostUnreachable") refusedHostUnreachable++;
  else if (code == "conn.hostNoResponse") refusedHostNoResponse++;
  else if (code == "conn.tooManyTries") refusedTooManyTries++;
}

void Metrics::AiRequest(std::string_view outcome) {
  // The position in kAiOutcomes is also the index of the counter, so "ai.off" adds to
  // aiRequests[1]. An outcome missing from the table is not counted.
  for (size_t i = 0; i < kAiOutcomes.size(); i++) {
    if (outcome == kAiOutcomes[i]) aiRequests[i]++;
  }
}

std::string Metrics::Render() const {
  std::string out;
  // Writes the HELP and TYPE lines of a metric; call it once per name, before that name's samples,
  // even when several labelled samples follow.
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += StrFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  metric("corvane_rendezvous_hosts_registered", "gauge", "Hosts with a live registration.");
  out += StrFormat("corvane_rendezvous_hosts_registered %lld\n", static_cast<long long>(hostsRegistered.load()));
  metric("corvane_rendezvous_sessions_relaying", "gauge", "Sessions being relayed now.");
  out += StrFormat("corvane_rendezvous_sessions_relaying %lld\n", static_cast<long long>(sessionsRelaying.load()));
  metric("corvane_rendezvous_sessions_total", "counter", "Sessions whose relay started.");
  out += StrFormat("corvane_rendezvous_sessions_total %llu\n", static_cast<unsigned long long>(sessionsTotal.load()));
  metric("corvane_rendezvous_relayed_bytes_total", "counter", "Message bytes relayed, both directions.");
  out += StrFormat("corvane_rendezvous_relayed_bytes_total %llu\n",
                   static_cast<unsigned long long>(bytesRelayed.load()));
  metric("corvane_rendezvous_connects_refused_total", "counter", "Viewer connects refused, by reason.");
  // Holds pointers because atomics cannot be copied; the values are loaded in the loop below.
  const std::pair<const char*, const std::atomic<uint64_t>*> reasons[] = {
      {"conn.notFound", &refusedNotFound},
      {"conn.hostUnreachable", &refusedHostUnreachable},
      {"conn.hostNoResponse", &refusedHostNoResponse},
      {"conn.tooManyTries", &refusedTooManyTries},
  };
  for (const auto& [reason, counter] : reasons) {
    out += StrFormat("corvane_rendezvous_connects_refused_total{reason=\"%s\"} %llu\n", reason,
                     static_cast<unsigned long long>(counter->load()));
  }
  metric("corvane_rendezvous_sockets_refused_total", "counter", "New sockets refused by the connection caps.");
  const std::pair<const char*, const std::atomic<uint64_t>*> sockets[] = {
      {"busy", &socketsRefusedBusy}, {"address", &socketsRefusedPerAddress}, {"dropped", &socketsDropped}};
  for (const auto& [reason, counter] : sockets) {
    out += StrFormat("corvane_rendezvous_sockets_refused_total{reason=\"%s\"} %llu\n", reason,
                     static_cast<unsigned long long>(counter->load()));
  }
  metric("corvane_rendezvous_registrations_refused_total", "counter", "Host registrations refused by the caps.");
  out += StrFormat("corvane_rendezvous_registrations_refused_total %llu\n",
                   static_cast<unsigned long long>(registrationsRefused.load()));
  metric("corvane_rendezvous_guess_lockdowns_total", "counter", "Times the server-wide failure budget ran dry.");
  out += StrFormat("corvane_rendezvous_guess_lockdowns_total %llu\n",
                   static_cast<unsigned long long>(guessLockdowns.load()));
  metric("corvane_rendezvous_ai_requests_total", "counter", "AI requests answered, by outcome.");
  // Outcomes that have not occurred are written too, with 0, so each series exists from the first
  // scrape.
  for (size_t i = 0; i < kAiOutcomes.size(); i++) {
    out += StrFormat("corvane_rendezvous_ai_requests_total{outcome=\"%s\"} %llu\n", kAiOutcomes[i],
                     static_cast<unsigned long long>(aiRequests[i].load()));
  }
  // Calling an empty std::function throws, hence the test. It is empty on a server without Redis,
  // and main clears it again during shutdown.
  if (more) out += more();
  return out;
}

}  // namespace corvane::rendezvous
