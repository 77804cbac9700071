/*
 * Exercises the coroutine tools on one io_context that the test thread runs itself, so tasks,
 * timers and checks share a thread except for the blocking work given to WorkerPool. run() starts
 * a task, drains the loop and hands back the result; background tasks are spawned on the same
 * context beforehand or from inside the task. Cancellation travels from a context to its children
 * and comes back to the waiting code as an error result. Races pair a short wait with a much
 * longer one, so the value returned shows which side won.
 */
#include "core/async.h"

#include <gtest/gtest.h>

#include <atomic>

namespace corvane {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  template <typename T>
  T run(Task<T> t) {
    // Filled from the completion handler, which runs inside io_.run() below, so capturing these
    // locals by reference is sound.
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io_, std::move(t), [&](std::exception_ptr e, T v) {
      err = e;
      out = std::move(v);
    });
    // Returns when the context has no work left, not when t ends, so tasks spawned beside t must
    // also finish or this call never returns.
    io_.run();
    // A drained io_context stays stopped; without the restart a second run() in the same test
    // would return at once with out still empty.
    io_.restart();
    // Checked before out, because the handler also receives a T when the task threw.
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
};

// A task that waits until its context is cancelled and reports how it ended.
Task<Status> waitForCancel(ContextPtr ctx) {
  // The outcome of the wait itself is ignored; the reason is read from the context afterwards.
  co_await ctx->Wait();
  co_return ctx->Err();
}

TEST_F(AsyncTest, CancellationReachesChildrenNotParent) {
  auto root = Context::Root(io_.get_executor());
  auto mid = root->Child();
  auto leaf = mid->Child();
  auto sibling = root->Child();
  mid->Cancel(Error(ErrCode::kCancelled, "session ended"));
  EXPECT_TRUE(mid->Done());
  EXPECT_TRUE(leaf->Done());
  EXPECT_EQ(leaf->Err().text(), "session ended");
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  // A child made from a cancelled parent starts cancelled.
  EXPECT_TRUE(mid->Child()->Done());
}

TEST_F(AsyncTest, CancelWakesWaitingTask) {
  auto root = Context::Root(io_.get_executor());
  auto child = root->Child();
  // This closure is a temporary, but it lives until the end of the full expression, which covers
  // the whole of run(), so its captures outlast the coroutine.
  auto st = run([&]() -> Task<Status> {
    // Coroutine lambdas are kept in named variables: a temporary closure would die before its body runs.
    auto canceller = [](ContextPtr r) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(kUseAwaitable);
      r->Cancel(Error(ErrCode::kCancelled, "quit"));
    };
    // Cancels the root although the task waits on the child, so the "quit" text has to travel down
    // one level.
    Spawn(io_.get_executor(), canceller(root));
    co_return co_await waitForCancel(child);
  }());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "quit");
}

TEST_F(AsyncTest, DeadlineFiresAndCancelsOperation) {
  bool opFinished = false;
  auto start = Clock::now();
  auto r = run([&]() -> Task<Result<int>> {
    co_return co_await WithDeadline<int>(30ms, [&]() -> Task<Result<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      // The error code arrives as a tuple element instead of an exception, so the body carries on
      // after cancellation; its value 1 is then replaced by the deadline error.
      auto [ec] = co_await t.async_wait(kUseAwaitable);
      if (!ec) opFinished = true;
      co_return 1;
    }());
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
  EXPECT_FALSE(opFinished);
  EXPECT_LT(Clock::now() - start, 5s);  // the 10 s timer was cancelled, not waited out
}

TEST_F(AsyncTest, DeadlineNotHitReturnsValue) {
  auto r = run([&]() -> Task<Result<int>> {
    co_return co_await WithDeadline<int>(5s, []() -> Task<Result<int>> { co_return 42; }());
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST_F(AsyncTest, ContextTimeoutCancelsWithDeadlineExceeded) {
  auto root = Context::Root(io_.get_executor());
  auto st = run([&]() -> Task<Status> {
    // The timeout belongs to the new child alone: it ends with kDeadlineExceeded while root stays
    // live.
    auto ctx = root->WithTimeout(20ms);
    co_return co_await waitForCancel(ctx);
  }());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrCode::kDeadlineExceeded);
  EXPECT_FALSE(root->Done());
}

// Three tasks sleep 10 s and the fourth fails after about 10 ms. That error cancels the context
// shared by the group, the three sleeps return errors and the counter reaches 3. Wait() reports
// "link lost", not the cancellation errors that follow it.
TEST_F(AsyncTest, TaskGroupCancelsSiblingsOnFirstError) {
  auto root = Context::Root(io_.get_executor());
  std::atomic<int> siblingsStopped{0};
  auto st = run([&]() -> Task<Status> {
    TaskGroup g(root);
    for (int i = 0; i < 3; i++) {
      g.Spawn([&](ContextPtr ctx) -> Task<Status> {
        auto s = co_await SleepFor(10s, ctx);
        if (!s.has_value()) siblingsStopped++;
        co_return s;
      });
    }
    g.Spawn([](ContextPtr ctx) -> Task<Status> {
      co_await SleepFor(10ms, ctx);
      co_return Error(ErrCode::kUnavailable, "link lost");
    });
    co_return co_await g.Wait();
  }());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "link lost");
  EXPECT_EQ(siblingsStopped.load(), 3);
  EXPECT_FALSE(root->Done());
}

TEST_F(AsyncTest, TaskGroupAllSucceed) {
  auto root = Context::Root(io_.get_executor());
  int done = 0;
  auto st = run([&]() -> Task<Status> {
    TaskGroup g(root);
    for (int i = 0; i < 4; i++) {
      // i is captured by value because the loop variable has moved on by the time the sleeps of 0
      // to 3 ms end.
      g.Spawn([&, i](ContextPtr ctx) -> Task<Status> {
        co_await SleepFor(std::chrono::milliseconds(i), ctx);
        done++;
        co_return Ok();
      });
    }
    co_return co_await g.Wait();
  }());
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(done, 4);
}

TEST_F(AsyncTest, PoolWorkDoesNotBlockIoThread) {
  WorkerPool pool(2);
  // Atomic because a pool thread writes it while the ticker reads it; stop and the tick count are
  // touched on the I/O thread only.
  std::atomic<bool> workRunning{false};
  int ticksDuringWork = 0;
  bool stop = false;
  // A ticker on the I/O thread counts how often it ran while the pool was busy.
  auto ticker = [&]() -> Task<void> {
    asio::steady_timer t(io_);
    while (!stop) {
      t.expires_after(5ms);
      co_await t.async_wait(kUseAwaitable);
      if (workRunning) ticksDuringWork++;
    }
  };
  auto worker = [&]() -> Task<int> {
    auto ioThread = std::this_thread::get_id();
    std::thread::id workThread;
    int v = co_await pool.Run([&] {
      workThread = std::this_thread::get_id();
      workRunning = true;
      std::this_thread::sleep_for(200ms);  // blocking work
      workRunning = false;
      return 7;
    });
    EXPECT_NE(workThread, ioThread);
    EXPECT_EQ(std::this_thread::get_id(), ioThread);  // resumed on the I/O thread
    // Ends the ticker after its next tick. Without this it would rearm its timer forever and run()
    // would never return.
    stop = true;
    co_return v;
  };
  Spawn(io_.get_executor(), ticker());
  EXPECT_EQ(run(worker()), 7);
  // 200 ms of work leaves room for about 40 ticks of 5 ms; asking for 10 tolerates a slow machine,
  // while a blocked loop would count about none.
  EXPECT_GE(ticksDuringWork, 10);
}

TEST_F(AsyncTest, SignalHoldsOnePendingNotification) {
  Signal s(io_.get_executor());
  s.Notify();
  // A second Notify() before anyone consumes the first merges with it, so only one TryConsume()
  // succeeds.
  s.Notify();
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());
}

TEST_F(AsyncTest, SignalNotLostWhenAWaitLosesARace) {
  Signal s(io_.get_executor());
  auto root = Context::Root(io_.get_executor());
  auto r = run([&]() -> Task<int> {
    // The wait loses to an operation that finishes at once...
    auto quick = []() -> Task<Status> { co_return Ok(); };
    // The index tells which operand finished first: 0 for the left, 1 for the right. The loser is
    // cancelled.
    auto first = co_await (quick() || s.Wait());
    // ...and must not take the next notification with it.
    auto notifyThenSleep = [&]() -> Task<Status> {
      s.Notify();
      co_return co_await SleepFor(5s, root);
    };
    // Had the abandoned wait swallowed the notification, the 5 s sleep would win with index 0 and
    // the task would return 0 instead of 0 * 10 + 1.
    auto second = co_await (notifyThenSleep() || s.Wait());
    co_return int(first.index() * 10 + second.index());
  }());
  EXPECT_EQ(r, 1);  // first: the quick side won; second: the signal won at once
}

TEST_F(AsyncTest, CancelledLockWaitDoesNotHoldTheLock) {
  AsyncMutex mu(io_.get_executor());
  auto r = run([&]() -> Task<int> {
    // Held during the race below, so lockLater() has to queue and cannot win.
    auto g = co_await mu.Lock();
    // A second Lock() gives up after 10 ms; the lock must stay usable afterwards.
    auto lockLater = [&]() -> Task<int> {
      auto g2 = co_await mu.Lock();
      co_return 1;
    };
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto raced = co_await (lockLater() || t.async_wait(kUseAwaitable));
    { auto drop = std::move(g); }
    // If the cancelled waiter had been handed the lock on release, this attempt would time out
    // after 1 s and add 0, giving 10 instead of 12.
    auto g3 = co_await WithDeadline<int>(1s, [&]() -> Task<Result<int>> {
      auto g4 = co_await mu.Lock();
      co_return 2;
    }());
    co_return int(raced.index()) * 10 + (g3.has_value() ? *g3 : 0);
  }());
  EXPECT_EQ(r, 12);  // the timer won the race, and the lock was free again
}

TEST_F(AsyncTest, AsyncMutexSerialisesCriticalSections) {
  AsyncMutex mu(io_.get_executor());
  std::vector<int> order;
  int inside = 0, maxInside = 0;
  auto worker = [&](int id) -> Task<void> {
    auto g = co_await mu.Lock();
    inside++;
    maxInside = std::max(maxInside, inside);
    // Suspends while holding the lock, which gives the other workers a chance to enter; without a
    // suspension one thread could never overlap them.
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(kUseAwaitable);
    order.push_back(id);
    inside--;
  };
  for (int i = 0; i < 5; i++) Spawn(io_.get_executor(), worker(i));
  // Called directly because the workers return nothing, and run() needs a value to store.
  io_.run();
  EXPECT_EQ(maxInside, 1);
  // Waiters get the lock in the order they asked for it.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncTest, ChannelBoundedTrySend) {
  Channel<int> ch(io_.get_executor(), 2);
  EXPECT_TRUE(ch.try_send(boost::system::error_code{}, 1));
  EXPECT_TRUE(ch.try_send(boost::system::error_code{}, 2));
  EXPECT_FALSE(ch.try_send(boost::system::error_code{}, 3));  // full: never blocks
  // Both buffered values are received in sending order: 1 * 10 + 2 = 12, with the refused 3
  // absent.
  auto got = run([&]() -> Task<int> {
    auto [ec, a] = co_await ch.async_receive(kUseAwaitable);
    auto [ec2, b] = co_await ch.async_receive(kUseAwaitable);
    co_return a * 10 + b;
  }());
  EXPECT_EQ(got, 12);
}

}  // namespace
}  // namespace corvane
