// A way for the encoder benchmark to change the library's parameters after NewEncoder has set them,
// so that the cost of each setting can be measured on the same pictures. The program never uses it.
#pragma once

#include <wels/codec_api.h>

#include <functional>
#include <memory>

#include "h264/encoder.h"

namespace corvane::h264::internal {

struct Tuning {
  // Called with NewEncoder's parameters just before InitializeExt.
  std::function<void(SEncParamExt&)> adjust;
};

Result<std::unique_ptr<Encoder>> NewTunedEncoder(const Options& opts, const Tuning& tune, WorkerPool* pool = nullptr);

}  // namespace corvane::h264::internal
