// Fuzzes the setup-exchange message decoder: a decoded message encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>

#include "app/setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::Bytes body(data, data + size);
  auto m = corvane::SetupMsg::Parse(body);
  if (!m.has_value()) return 0;
  std::string again = m->ToJson();
  auto m2 = corvane::SetupMsg::Parse(corvane::Bytes(again.begin(), again.end()));
  if (!m2.has_value()) std::abort();
  if (m2->t != m->t || m2->cands != m->cands || m2->secret != m->secret || m2->p2p != m->p2p || m2->err != m->err) {
    std::abort();
  }
  return 0;
}
