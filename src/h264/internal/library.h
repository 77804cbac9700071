// The loaded library's entry points, for the encoder.
#pragma once

#include <wels/codec_api.h>

namespace corvane::h264::internal {

using CreateFn = int (*)(ISVCEncoder**);
using DestroyFn = void (*)(ISVCEncoder*);

struct EntryPoints {
  CreateFn create = nullptr;
  DestroyFn destroy = nullptr;
};

// The entry points when a library is loaded; both null otherwise.
EntryPoints Entries();

}  // namespace corvane::h264::internal
