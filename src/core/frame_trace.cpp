#include "core/frame_trace.h"

#include <chrono>
#include <cstdlib>

namespace corvane {

FrameTrace::FrameTrace(std::FILE* f) : f_(f) {
  using namespace std::chrono;
  const auto wall = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const auto steady = duration_cast<microseconds>(Clock::now().time_since_epoch()).count();
  offsetUs_ = wall - steady;
}

FrameTrace::~FrameTrace() {
  std::fclose(f_);
}

FrameTrace* FrameTrace::Open(const char* path) {
  if (!path || !*path) return nullptr;
  std::FILE* f = std::fopen(path, "a");
  if (!f) return nullptr;
  return new FrameTrace(f);
}

FrameTrace* FrameTrace::Get() {
  // Made once and kept for the life of the process; the file is flushed line by line.
  static FrameTrace* trace = Open(std::getenv("CORVANE_FRAME_TRACE"));
  return trace;
}

void FrameTrace::Mark(uint32_t seq, const char* stage, Clock::time_point at) {
  using namespace std::chrono;
  const long long us = duration_cast<microseconds>(at.time_since_epoch()).count() + offsetUs_;
  std::lock_guard<std::mutex> lock(mu_);
  std::fprintf(f_, "%u %s %lld\n", seq, stage, us);
  std::fflush(f_);
}

}  // namespace corvane
