// FileWorker: one thread that runs blocking file work in the order it was posted, so that a session's
// I/O thread never waits on the disk. Posting waits (asynchronously) while more than `budget` bytes of
// posted work are queued: file data from the network is held in memory only up to that bound, and a
// disk slower than the network slows the sender down instead of growing the queue.
//
// Threading: Post and PostNow are called from coroutines or threads of any kind; the posted functions
// run on the worker thread, which starts with the first post. The destructor does not wait: the thread
// finishes the queued work on its own and then ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/async.h"

namespace corvane::files {

class FileWorker {
 public:
  explicit FileWorker(Executor ex, size_t budget = 8u << 20);
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  // Queues fn, which accounts for cost bytes of memory until it has run; waits while the queue is over
  // budget (an item is always accepted into an empty queue).
  Task<void> Post(std::function<void()> fn, size_t cost);
  // Queues fn at once, whatever the budget (small control work of this side: aborts,
  // registrations); its cost counts against the budget of later Post calls.
  void PostNow(std::function<void()> fn, size_t cost = 0);
  // Bytes queued and not yet run.
  size_t Queued() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::shared_ptr<Signal> space_;  // shared with Post calls still waiting for room
};

}  // namespace corvane::files
