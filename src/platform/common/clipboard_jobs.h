// The requests of a clipboard backend whose system calls all come from one thread of its own.
//
// GetText and SetText, from any thread, check what they are given, queue a job, wake the backend's
// thread and wait for its answer. That thread runs the jobs one at a time, in the order they came
// (RunNext), and when it ends (Close) answers every job still waiting, and every later one at once,
// with the reason: no caller waits for a thread that is gone.
//
// Thread-safety: every member may be called from any thread; RunNext and Close belong to the
// backend's thread.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

class ClipboardJobs {
 public:
  // wake tells the backend's thread that a job is waiting; it may be called from any thread and must
  // not block.
  explicit ClipboardJobs(std::function<void()> wake) : wake_(std::move(wake)) {}
  ClipboardJobs(const ClipboardJobs&) = delete;
  ClipboardJobs& operator=(const ClipboardJobs&) = delete;

  Result<std::string> Get();
  // Refuses text that is not valid UTF-8 or holds a zero character, without queueing it.
  Status Set(std::string_view text);

  // Runs the oldest waiting job with get or set and answers it; false when none was waiting.
  bool RunNext(const std::function<Result<std::string>()>& get, const std::function<Status(std::string)>& set);
  // Answers every waiting job and every later one with kUnavailable and why.
  void Close(const std::string& why);

 private:
  struct Job {
    bool set = false;
    std::string text;
    std::promise<Result<std::string>> got;
    std::promise<Status> done;
  };
  // Queues job and wakes the thread; false (nothing queued) once closed.
  bool enqueue(const std::shared_ptr<Job>& job);

  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool closed_ = false;
  std::string why_;
};

}  // namespace corvane
