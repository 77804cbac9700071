// Pictures of PipeWire video nodes (internal to the gnome backend): one PipeWire connection and one
// thread loop for every stream, BGRx pictures copied out of shared memory as they arrive.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "platform/capture.h"

namespace corvane::gnome {

class PipeWireStream {
 public:
  virtual ~PipeWireStream() = default;
  // The newest picture. `fresh` tells whether it arrived after the previous Take; the view stays
  // valid until the next Take. Waits up to waitMs for the first picture, then fails with kUnavailable.
  struct Taken {
    ImageView image;
    bool fresh = false;
  };
  virtual Result<Taken> Take(int waitMs) = 0;
  // The pointer from the stream's cursor metadata, relative to the picture.
  virtual Cursor Pointer() = 0;
  // The pointer once the cursor metadata has told it, waiting up to waitMs; hidden at (0, 0) when
  // it has not.
  virtual Cursor WaitPointer(int waitMs) = 0;
  // Waits up to waitMs until the cursor metadata puts the pointer at (x, y); true when it did.
  virtual bool WaitPointerAt(int x, int y, int waitMs) = 0;
  // Pictures received so far (for tests and benchmarks).
  virtual uint64_t Frames() const = 0;
};

class PipeWireCapture {
 public:
  // Connects to the PipeWire daemon of the session ($XDG_RUNTIME_DIR/pipewire-0) and starts its loop.
  static Result<std::unique_ptr<PipeWireCapture>> Connect();
  virtual ~PipeWireCapture() = default;
  // A stream of the video node `nodeId`, negotiated as BGRx/BGRA in shared memory with cursor
  // metadata. The stream must go before its PipeWireCapture.
  virtual Result<std::unique_ptr<PipeWireStream>> Open(uint32_t nodeId) = 0;
};

}  // namespace corvane::gnome
