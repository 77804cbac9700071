// The runtime model: tasks are Boost.Asio C++20 coroutines on one I/O executor; cancellation scopes
// (Context, parent/child); task groups that end together; deadlines that race an operation against a
// timer; channels and one-slot signals; an async mutex; a worker pool for blocking or CPU-heavy work.
//
// Threading: a Context, TaskGroup and AsyncMutex belong to one executor (the I/O thread, or a strand)
// and are used from coroutines running there. Context::Cancel may be called from any thread.
// WorkerPool::Run may be awaited from any coroutine; the coroutine resumes on its own executor.
//
// Coroutines and g++ 12 (the compiler the program ships with) destroy some temporaries of a co_await
// expression twice: a class-type argument built in it (`co_await f(std::string(x))`), a lambda with
// non-trivial captures made there, a defaulted by-value argument of a coroutine, braced-initialised
// JSON (`json{{"t", "x"}}`) in a coroutine body, and values around a co_await inside a conditional
// expression. The double free usually crashes much later, far from the cause, and clang builds (the
// sanitizer build among them) do not show it. The rule followed throughout: build such values in
// named locals or plain functions before the co_await, use overloads instead of default arguments on
// coroutines, and keep co_await out of `?:`. Places that look roundabout for this reason point here
// with "g++ 12 coroutine temporaries: see core/async.h".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;  // NOLINT: `a || b`, `a && b`

template <typename T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// Starts a detached task. An exception escaping it is a programming error: it is logged, not rethrown.
void Spawn(Executor ex, Task<void> task, const char* what = "task");

// ---------------------------------------------------------------------------------------------------
// Context: a cancellation scope. Cancelling a context cancels its children (and theirs), never its
// parent. Operations race against Wait() to stop early (see WithContext).
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;

  static Ptr Root(Executor ex);
  Ptr Child();
  // A child that cancels itself with DeadlineExceeded after d.
  Ptr WithTimeout(Duration d);

  // Idempotent; the first reason wins. Thread-safe.
  void Cancel(Error why = Cancelled());
  bool Done() const;
  // The cancellation reason; meaningful only when Done().
  Error Err() const;
  // Completes when the context is cancelled (at once when it already is).
  Task<void> Wait();
  const Executor& executor() const { return ex_; }

  ~Context();
  explicit Context(Executor ex);  // use Root/Child

 private:
  void fire();

  Executor ex_;
  mutable std::mutex mu_;
  bool done_ = false;
  Error err_;
  std::vector<std::weak_ptr<Context>> children_;
  std::shared_ptr<asio::steady_timer> timer_;  // never expires by itself; cancelled to wake waiters
  std::shared_ptr<asio::steady_timer> deadline_;
};
using ContextPtr = Context::Ptr;

// Runs op until it completes or ctx is cancelled; on cancellation op is cancelled and ctx->Err() is
// returned.
template <typename T>
Task<Result<T>> WithContext(ContextPtr ctx, Task<Result<T>> op) {
  if (ctx->Done()) co_return ctx->Err();
  auto r = co_await (std::move(op) || ctx->Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ctx->Err();
}

// Runs op with a deadline; when the timer wins op is cancelled and DeadlineExceeded is returned.
template <typename T>
Task<Result<T>> WithDeadline(Duration d, Task<Result<T>> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return DeadlineExceeded();
}

// Sleeps for d, or until ctx is cancelled (then returns its error).
Task<Status> SleepFor(Duration d, ContextPtr ctx = nullptr);

// ---------------------------------------------------------------------------------------------------
// TaskGroup: tasks that end together. Each task gets the group's context; the first task that returns
// an error cancels the group (and so its siblings). Wait() returns once every task has ended, with the
// first error (or Ok).
class TaskGroup {
 public:
  explicit TaskGroup(ContextPtr parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::function<Task<Status>(ContextPtr)> fn);
  Task<Status> Wait();
  const ContextPtr& ctx() const { return ctx_; }

 private:
  struct State;
  ContextPtr ctx_;
  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------------------------------
// Channels. Channel<T> is a bounded queue for one executor; ConcurrentChannel<T> may be used across
// threads. Sends wait while the buffer is full; try_send never waits.
// Caveat (Boost 1.81): a receive that is cancelled (the losing side of `a || b`) can stay queued and
// swallow the next value. Race a receive only against something that ends the channel's use, or use
// Signal, which has no such problem.
template <typename T>
using Channel = asio::experimental::channel<void(boost::system::error_code, T)>;
template <typename T>
using ConcurrentChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// A one-slot signal: Notify() never waits and may be called from any thread; a pending signal is
// enough. Wait() consumes it (waiting until one arrives); a Wait() that is cancelled (for example the
// losing side of `a || b`) consumes nothing, so no notification is lost.
class Signal {
 public:
  explicit Signal(Executor ex)
      : ex_(ex), timer_(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())) {}
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = true;
    }
    // Timers are not thread-safe: wake the waiters from the executor.
    asio::post(ex_, [t = timer_] { t->cancel(); });
  }
  // Consumes a pending signal if there is one.
  bool TryConsume() {
    std::lock_guard<std::mutex> lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }
  Task<void> Wait() {
    auto timer = timer_;
    while (!TryConsume()) {
      (void)co_await timer->async_wait(kUseAwaitable);
      // A cancelled wait of our own (not a wake-up) ends here without consuming.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  Executor ex_;
  std::mutex mu_;
  bool pending_ = false;
  std::shared_ptr<asio::steady_timer> timer_;
};

// ---------------------------------------------------------------------------------------------------
// AsyncMutex: a lock for coroutines of one executor, granted in the order of the waits. Lock() returns
// a guard that unlocks when it goes out of scope. A Lock() that is cancelled while waiting acquires
// nothing (it ends with operation_aborted, as a cancelled Asio operation does).
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : ex_(ex) {}
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };
  Task<Guard> Lock() {
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    // Each waiter parks on a timer of its own; unlock hands the lock to the first one directly.
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    co_await w->timer.async_wait(kUseAwaitable);
    if (!w->granted) {
      std::erase(waiters_, w);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(Executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;  // the lock passes straight to the first waiter
    w->timer.cancel();
  }
  Executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// ---------------------------------------------------------------------------------------------------
// WorkerPool: threads for blocking or CPU-heavy work (key derivation, encoding, capture, file I/O).
// Run(f) runs f on a pool thread and resumes the awaiting coroutine on its own executor with f's result;
// the I/O thread keeps running other tasks meanwhile.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  // A process-wide pool sized to the number of processors (at least 2).
  static WorkerPool& Default();

  template <typename F>
  auto Run(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, f = std::move(f)](auto handler) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool_, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
              f();
              auto ex = work.get_executor();
              asio::dispatch(ex, [handler = std::move(handler), w = std::move(work)]() mutable {
                std::move(handler)();
              });
            });
          },
          asio::use_awaitable);
    } else {
      return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
          [this, f = std::move(f)](auto handler) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool_, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
              R r = f();
              auto ex = work.get_executor();
              asio::dispatch(ex, [handler = std::move(handler), r = std::move(r), w = std::move(work)]() mutable {
                std::move(handler)(std::move(r));
              });
            });
          },
          asio::use_awaitable);
    }
  }

  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
};

// ---------------------------------------------------------------------------------------------------
// IoThread: an io_context run by a thread of its own until Stop() or destruction.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  void Stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs a task on ex from a plain thread and blocks until it completes; for main() and tests.
template <typename T>
T RunSync(Executor ex, Task<T> task) {
  std::promise<T> p;
  auto fut = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e, auto... v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v)...);
  });
  return fut.get();
}
template <>
void RunSync<void>(Executor ex, Task<void> task);

}  // namespace corvane
