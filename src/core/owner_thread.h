// OwnerThread: one system thread for objects that must be made, used and destroyed on the same thread
// (a window-system connection, an input injector, a codec with thread-bound state).
//
// Jobs run one at a time, in the order they were posted. Post never blocks, so it may be called under
// a caller's lock to fix the order of jobs from several tasks. Run is Post for a coroutine: it resumes
// the awaiting coroutine on its own executor with the job's result, and the I/O thread keeps running
// other tasks meanwhile. A job may block (that is what the thread is for) but every wait in it should
// be bounded, because everything queued behind it waits too.
//
// The owned objects are the caller's: it keeps them as members touched only from jobs, and posts
// their destruction as its last job. Destruction of the OwnerThread runs every job still queued
// (in order), then joins the thread; declare it after the members its jobs touch so that it goes first.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/async.h"

namespace corvane {

class OwnerThread {
 public:
  OwnerThread();
  ~OwnerThread();
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;

  // Queues job; it runs on the thread after every job posted before it.
  void Post(std::function<void()> job);

  // Runs f() on the thread and completes with its result (void for a void f). The awaiting coroutine
  // resumes on its own executor.
  template <typename F>
  auto Run(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, f = std::move(f)](auto handler) mutable {
            auto state = std::make_shared<Pending<decltype(handler)>>(std::move(handler));
            Post([f = std::move(f), state]() mutable {
              f();
              auto ex = state->work.get_executor();
              asio::dispatch(ex, [state] { std::move(state->handler)(); });
            });
          },
          asio::use_awaitable);
    } else {
      return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
          [this, f = std::move(f)](auto handler) mutable {
            auto state = std::make_shared<Pending<decltype(handler)>>(std::move(handler));
            Post([f = std::move(f), state]() mutable {
              auto r = std::make_shared<R>(f());
              auto ex = state->work.get_executor();
              asio::dispatch(ex, [state, r] { std::move(state->handler)(std::move(*r)); });
            });
          },
          asio::use_awaitable);
    }
  }

  // Whether the caller runs on this thread.
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // A completion handler waiting for its job; the work guard keeps its executor alive meanwhile.
  // Held by shared_ptr because queued jobs are copyable std::functions and handlers are move-only.
  template <typename H>
  struct Pending {
    explicit Pending(H h) : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    H handler;
    asio::executor_work_guard<asio::associated_executor_t<H>> work;
  };

  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace corvane
