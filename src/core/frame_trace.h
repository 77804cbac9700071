// Timestamps of each picture along its path, for the drawn-frames benchmark only.
//
// Off unless the environment variable CORVANE_FRAME_TRACE names a file when the process first asks for
// the trace; then each process on the path adds one line per stage to its own file:
//
//   <number> <stage> <microseconds since the Unix epoch>
//
// The host numbers by frame sequence number, with the stages "change" (the round that took the
// picture began: as the capturer saw the change, or when the frame interval allowed it), "captured",
// "encoded" and "sent" (sealed and handed to the connection). The viewer's bridge numbers by frame too:
// "bridge-in" (the frame's last message opened) and "bridge-out" (written to the page's socket). The
// rendezvous server's relay cannot read the sealed messages and numbers the host's messages in order:
// "relay-in" (read whole) and "relay-out" (written to the viewer). Wall-clock times, so that they line
// up with the page's. Nothing goes to the program's log.
//
// Threads: Mark may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/async.h"

namespace corvane {

class FrameTrace {
 public:
  // The process's trace, or null when tracing is off (decided once).
  static FrameTrace* Get();
  // A trace writing to path (appending), or null when path is empty or cannot be opened; the caller
  // owns it. Get uses it with the variable's value.
  static FrameTrace* Open(const char* path);
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;
  void Mark(uint32_t seq, const char* stage, Clock::time_point at);

 private:
  explicit FrameTrace(std::FILE* f);
  std::mutex mu_;
  std::FILE* f_;
  long long offsetUs_;  // wall clock minus steady clock
};

}  // namespace corvane
