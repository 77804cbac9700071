#include "core/async.h"

#include <exception>

#include "core/log.h"
#include "core/sys.h"

namespace corvane {

// what is kept as a bare pointer until the task ends, so pass a string literal.
void Spawn(Executor ex, Task<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      // A cancelled task unwinds through operation_aborted; that is its normal way out.
      if (se.code() == asio::error::operation_aborted) return;
      Logf("%s ended with an exception: %s", what, se.what());
    } catch (const std::exception& ex) {
      Logf("%s ended with an exception: %s", what, ex.what());
    } catch (...) {
      Logf("%s ended with an unknown exception", what);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
Context::Context(Executor ex)
    : ex_(ex), timer_(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())) {}

Context::~Context() {
  std::lock_guard<std::mutex> lock(mu_);
  if (deadline_) {
    // The deadline timer's handler holds only a weak reference; just cancel it on its executor.
    asio::post(ex_, [t = deadline_] { t->cancel(); });
  }
}

ContextPtr Context::Root(Executor ex) { return std::make_shared<Context>(ex); }

ContextPtr Context::Child() {
  auto c = std::make_shared<Context>(ex_);
  bool cancelNow = false;
  Error why;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock that adds the child: a concurrent Cancel either finds the child
    // in the list or is seen here.
    if (done_) {
      cancelNow = true;
      why = err_;
    } else {
      // Drop references to children that are gone, so long-lived parents do not grow without bound.
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(c);
    }
  }
  if (cancelNow) c->Cancel(why);
  return c;
}

ContextPtr Context::WithTimeout(Duration d) {
  auto c = Child();
  auto t = std::make_shared<asio::steady_timer>(ex_, d);
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->deadline_ = t;
  }
  std::weak_ptr<Context> weak = c;
  t->async_wait([weak](boost::system::error_code ec) {
    // An error code means the timer was cancelled. The weak pointer keeps a pending deadline from
    // prolonging the context's life.
    if (ec) return;
    if (auto s = weak.lock()) s->Cancel(DeadlineExceeded("context deadline exceeded"));
  });
  return c;
}

void Context::Cancel(Error why) {
  std::vector<std::weak_ptr<Context>> kids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first reason wins: a Cancel after a deadline leaves the deadline error in place.
    if (done_) return;
    done_ = true;
    err_ = std::move(why);
    kids.swap(children_);
  }
  fire();
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(err_);
  }
}

void Context::fire() {
  // Timers are not thread-safe: wake the waiters from the context's executor.
  asio::post(ex_, [t = timer_, d = deadline_] {
    t->cancel();
    if (d) d->cancel();
  });
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Task<void> Context::Wait() {
  // The wait may outlast the caller's pointer, and parents hold children only weakly.
  auto keep = shared_from_this();
  auto timer = timer_;
  while (!Done()) {
    co_await timer->async_wait(kUseAwaitable);
  }
}

Task<Status> SleepFor(Duration d, ContextPtr ctx) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  if (!ctx) {
    auto [ec] = co_await t.async_wait(kUseAwaitable);
    if (ec) co_return Cancelled();
    co_return Ok();
  }
  if (ctx->Done()) co_return ctx->Err();
  auto r = co_await (t.async_wait(kUseAwaitable) || ctx->Wait());
  // Index 1 means the context ended first; its own error is returned, so a timeout is not reported
  // as a plain cancel.
  if (r.index() == 1) co_return ctx->Err();
  auto [ec] = std::get<0>(r);
  if (ec) co_return Cancelled();
  co_return Ok();
}

// ---------------------------------------------------------------------------------------------------
struct TaskGroup::State {
  explicit State(Executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  int running = 0;
  bool failed = false;
  Error first;
  asio::steady_timer wake;
};

TaskGroup::TaskGroup(ContextPtr parent) : ctx_(parent->Child()), st_(std::make_shared<State>(parent->executor())) {}

TaskGroup::~TaskGroup() {
  // A group that is dropped without Wait() still stops its tasks.
  if (st_->running > 0) ctx_->Cancel();
}

void TaskGroup::Spawn(std::function<Task<Status>(ContextPtr)> fn) {
  // Counted before the task starts, so a Wait right after Spawn sees it.
  st_->running++;
  auto st = st_;
  auto ctx = ctx_;
  asio::co_spawn(
      ctx->executor(),
      [fn = std::move(fn), ctx]() -> Task<Status> { co_return co_await WithContext<void>(ctx, fn(ctx)); },
      [st, ctx](std::exception_ptr e, Status s) {
        if (e) s = Internal("task ended with an exception");
        // Cancelling the others makes them fail too; failed keeps those later errors from
        // replacing the cause.
        if (!s.has_value() && !st->failed) {
          st->failed = true;
          st->first = s.error();
          ctx->Cancel(s.error());
        }
        st->running--;
        st->wake.cancel();
      });
}

Task<Status> TaskGroup::Wait() {
  auto st = st_;
  while (st->running > 0) {
    co_await st->wake.async_wait(kUseAwaitable);
  }
  if (st->failed) co_return st->first;
  co_return Ok();
}

// ---------------------------------------------------------------------------------------------------
WorkerPool::WorkerPool(size_t threads) : pool_(threads) {}
WorkerPool::~WorkerPool() {
  pool_.join();
}

WorkerPool& WorkerPool::Default() {
  static WorkerPool* pool = [] {
    unsigned n = UsableCpus();
    return new WorkerPool(n < 2 ? 2 : n);
  }();
  return *pool;
}

// ---------------------------------------------------------------------------------------------------
IoThread::IoThread() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}

IoThread::~IoThread() { Stop(); }

void IoThread::Stop() {
  work_.reset();
  ctx_.stop();
  // Joining from the I/O thread itself would fail, so Stop belongs on another thread; joinable()
  // lets the destructor call it again.
  if (thread_.joinable()) thread_.join();
}

template <>
void RunSync<void>(Executor ex, Task<void> task) {
  std::promise<void> p;
  auto fut = p.get_future();
  // p is captured by reference, which holds because get() waits for the handler. Called on the
  // executor's only thread, get() would block forever.
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  fut.get();
}

}  // namespace corvane
