// Fuzzes the datagram classifier and the probe/punch reader: any datagram is classified once; only
// our own class can yield a probe reply, and a reply is always the tail of the datagram after 12 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2p/packets.h"

using namespace corvane::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  auto cls = Classify(d);
  auto reply = ParseProbeReply(d);
  if (reply) {
    if (cls != DatagramClass::kOwn) std::abort();
    size_t n = std::min(size, kMaxNonQuicRead);
    if (reply->size() != n - kProbeLen) std::abort();
    if (std::memcmp(reply->data(), data + kProbeLen, reply->size()) != 0) std::abort();
  }
  if (cls == DatagramClass::kQuic && (size == 0 || !(data[0] & 0x40))) std::abort();
  // A stunAddr built from fuzzed text never contains a path or query.
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string a = stunAddr(url, 3478);
  if (!a.empty() && a.find_first_of("/?#") != std::string::npos) std::abort();
  return 0;
}
