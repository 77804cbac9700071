// Fuzzes what the host reads from the rendezvous server: the first reply and "incoming" notices.
#include <cstdint>
#include <cstdlib>

#include "app/registration_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::Bytes body(data, data + size);
  auto reply = corvane::DecodeRegistrationReply(body);
  if (reply.has_value() && (reply->second.udp < 0 || reply->second.udp > 65535)) std::abort();
  auto in = corvane::DecodeIncoming(body);
  if (in && (!in->server.empty() || !in->code.empty())) std::abort();
  return 0;
}
