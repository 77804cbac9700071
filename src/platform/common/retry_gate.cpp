#include "platform/retry_gate.h"

namespace corvane {

bool RetryGate::Failed(SteadyTime now) {
  failures_++;
  if (failures_ >= 3) retryAt_ = now + kBackoff;
  return failures_ == 3;
}

}  // namespace corvane
