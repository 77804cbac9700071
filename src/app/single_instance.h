// One serving instance per user: an exclusive lock on a file in the data directory (POSIX) or a named
// mutex whose name comes from the data directory (Windows), held for the life of the process (the
// system drops it when the process ends, however it ends).
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// Lock names (files on POSIX, part of the mutex name on Windows): the agent role uses its own, so an agent and a stand-alone program never block
// each other.
inline constexpr const char* kSingleInstanceLock = "corvane-instance.lock";
inline constexpr const char* kAgentInstanceLock = "corvane-agent.lock";

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock, or when the lock file cannot be created at all (a
  // broken data directory must not stop the program). False only when another process holds it.
  bool Acquire(const std::string& dir, bool agent);
  bool held() const { return handle_ != -1; }

 private:
  intptr_t handle_ = -1;  // the lock file's descriptor, or the mutex's handle
};

}  // namespace corvane
