#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/rand.h"

namespace corvane {

void RandomFill(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a random source no secret this process makes can be trusted.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace corvane
