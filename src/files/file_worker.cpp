#include "files/file_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::files {

// The thread may outlive the worker (and the executor): the state holds nothing bound to the executor.
// The signal that wakes waiting Post calls belongs to the worker; the state only points at it until the
// worker is destroyed.
struct FileWorker::State {
  explicit State(size_t b) : budget(b) {}
  Signal* space = nullptr;  // under mu; null once the worker is gone
  size_t budget;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::function<void()>, size_t>> q;
  size_t queued = 0;
  int waiting = 0;  // Post calls waiting for room; the signal (and so the executor) is touched only then
  bool stop = false;
  bool started = false;
  std::thread th;

  // Under mu. The thread owns a reference to the state, so the state outlives it.
  static void push(const std::shared_ptr<State>& self, std::function<void()> fn, size_t cost) {
    self->q.emplace_back(std::move(fn), cost);
    self->queued += cost;
    if (!self->started) {
      self->started = true;
      self->th = std::thread([self] { self->loop(); });
    }
    self->cv.notify_one();
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stop || !q.empty(); });
      if (q.empty()) return;  // stopping and drained
      auto [fn, cost] = std::move(q.front());
      q.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      queued -= cost;
      if (waiting > 0 && space) space->Notify();
    }
  }
};

FileWorker::FileWorker(Executor ex, size_t budget)
    : st_(std::make_shared<State>(budget)), space_(std::make_shared<Signal>(ex)) {
  st_->space = space_.get();
}

FileWorker::~FileWorker() {
  // The thread finishes what is queued on its own (it keeps the state alive): the owner, often on the
  // I/O thread, never waits for the disk.
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->space = nullptr;
  st_->stop = true;
  st_->cv.notify_one();
  if (st_->th.joinable()) st_->th.detach();
}

Task<void> FileWorker::Post(std::function<void()> fn, size_t cost) {
  auto st = st_;
  auto space = space_;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->queued == 0 || st->queued + cost <= st->budget) {
        State::push(st, std::move(fn), cost);
        co_return;
      }
      st->waiting++;
    }
    co_await space->Wait();
    std::lock_guard<std::mutex> lock(st->mu);
    st->waiting--;
  }
}

void FileWorker::PostNow(std::function<void()> fn, size_t cost) {
  std::lock_guard<std::mutex> lock(st_->mu);
  State::push(st_, std::move(fn), cost);
}

size_t FileWorker::Queued() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->queued;
}

}  // namespace corvane::files
