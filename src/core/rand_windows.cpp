#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "core/rand.h"

namespace corvane {

void RandomFill(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - got, 1u << 30));
    if (::BCryptGenRandom(nullptr, out + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      // Without a random source no secret this process makes can be trusted.
      std::abort();
    }
    got += chunk;
  }
}

}  // namespace corvane
