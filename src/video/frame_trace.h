// Timestamps of each picture along the host's path, for the drawn-frames benchmark only.
//
// Off unless the environment variable CORVANE_FRAME_TRACE names a file when the first stream starts;
// then every picture sent adds one line per stage to that file:
//
//   <seq> <stage> <microseconds since the Unix epoch>
//
// with the stages "change" (the round that took the picture began: as the capturer saw the change, or
// when the frame interval allowed it), "captured", "encoded" and "sent" (sealed and handed to the connection).
// Wall-clock times, so that they line up with the page's. Nothing goes to the program's log.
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
