/*
 * Checks a thread that runs posted jobs one after another and drains its queue before it is
 * destroyed. Jobs write plain variables without locks, so the tests read them only after a future,
 * an awaited Run() or the join has ordered those writes first.
 */
#include "core/owner_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace corvane {
namespace {

TEST(OwnerThread, RunsJobsInPostOrderOnOneThreadOfItsOwn) {
  OwnerThread owner;
  EXPECT_FALSE(owner.IsCurrent());
  std::vector<int> order;  // touched only by jobs
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; i++) {
    owner.Post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  std::promise<bool> current;
  // Posted last, so once its future is ready the 50 earlier jobs have finished and their vectors
  // can be read here.
  owner.Post([&] { current.set_value(owner.IsCurrent()); });
  EXPECT_TRUE(current.get_future().get());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(order[size_t(i)], i);
  for (const auto& t : threads) {
    EXPECT_EQ(t, threads[0]);
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

TEST(OwnerThread, RunHandsTheResultBackOnTheCallersExecutor) {
  IoThread io;
  OwnerThread owner;
  struct Seen {
    std::thread::id job, after, io;
    std::unique_ptr<int> value;  // a result that can only be moved
    bool voidRan = false;
  };
  // The task runs on the I/O thread while the test thread blocks here for the result.
  Seen seen = RunSync(io.executor(), [&]() -> Task<Seen> {
    Seen s;
    s.io = std::this_thread::get_id();
    // s lives in the suspended coroutine's frame, so the job can write to it by reference from the
    // owner thread.
    s.value = co_await owner.Run([&s] {
      s.job = std::this_thread::get_id();
      return std::make_unique<int>(42);
    });
    s.after = std::this_thread::get_id();
    co_await owner.Run([&s] { s.voidRan = true; });
    co_return s;
  }());
  EXPECT_NE(seen.job, seen.io);
  EXPECT_EQ(seen.after, seen.io);
  ASSERT_TRUE(seen.value);
  EXPECT_EQ(*seen.value, 42);
  EXPECT_TRUE(seen.voidRan);
}

TEST(OwnerThread, DestructionRunsEverythingQueuedThenJoins) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id destroyedOn;
  auto owner = std::make_unique<OwnerThread>();
  // The first job holds the thread, so everything after it is still queued at destruction.
  owner->Post([released] { released.wait(); });
  for (int i = 0; i < 20; i++) owner->Post([&] { ran++; });
  // The owned object's destruction goes last, as an owner posts it.
  owner->Post([&] { destroyedOn = std::this_thread::get_id(); });
  // Needs a thread of its own: reset() blocks until the queue is drained, and the first job waits
  // for this release, so releasing after reset() on the test thread would deadlock.
  std::thread releaser([&] { release.set_value(); });
  owner.reset();
  releaser.join();
  EXPECT_EQ(ran.load(), 20);
  // A default id would mean that the last job never ran.
  EXPECT_NE(destroyedOn, std::thread::id{});
  EXPECT_NE(destroyedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane
