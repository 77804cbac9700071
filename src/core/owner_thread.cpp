/*
 * Runs posted jobs on one thread: Post appends under mu_ and wakes loop, which takes jobs from the
 * front until the destructor has set stop_ and the queue is empty.
 */
#include "core/owner_thread.h"

namespace corvane {

OwnerThread::OwnerThread() : thread_([this] { loop(); }) {}

OwnerThread::~OwnerThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void OwnerThread::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void OwnerThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mu_ released, so a job may itself call Post.
    job();
  }
}

}  // namespace corvane
