// The job queue of the clipboard backends: callers on any thread, answers from the backend's one.
#include "platform/common/clipboard_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// A backend thread that runs jobs when woken and records the order of what it ran.
class Backend {
 public:
  Backend() : jobs([this] { wake(); }) {}
  // A test that already called Stop gets here with the thread joined, so this second call finds
  // nothing joinable and only sets the flag and reason again.
  ~Backend() { Stop("clipboard closed"); }

  // The thread sleeps until a wake or a stop, drains the queue through RunNext, then sleeps again.
  // After a stop it closes the queue itself, with the reason Stop left.
  void Start() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        // The predicate tests stored state, so a wake that arrives before this wait begins, or
        // during a drain, is not lost.
        cv_.wait(lock, [&] { return woken_ > 0 || stop_; });
        if (stop_) break;
        // Cleared before the drain, not after: a wake during the drain raises it again and forces
        // another pass. Several wakes may share one pass, since the loop below runs until RunNext
        // returns false.
        woken_ = 0;
        // wake() takes the same mutex, so holding it while jobs run would block callers trying to
        // wake the backend.
        lock.unlock();
        while (jobs.RunNext([this] { return get(); }, [this](std::string t) { return set(std::move(t)); })) {
        }
        lock.lock();
      }
      lock.unlock();
      jobs.Close(why_);
    });
  }
  // The reason is stored under the lock together with the flag, so the thread that sees stop_ also
  // sees why_. The join means that ran can be read without a lock afterwards.
  void Stop(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      why_ = why;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  ClipboardJobs jobs;
  std::vector<std::string> ran;  // on the backend's thread only, read after Stop
  std::string text = "start";
  std::atomic<int> wakes{0};

 private:
  void wake() {
    wakes++;
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken_++;
    }
    cv_.notify_all();
  }
  Result<std::string> get() {
    ran.push_back("get");
    return text;
  }
  Status set(std::string t) {
    ran.push_back("set " + t);
    text = std::move(t);
    return Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int woken_ = 0;
  bool stop_ = false;
  std::string why_;
  std::thread thread_;
};

TEST(ClipboardJobs, JobsRunOnTheBackendThreadInTheOrderTheyCame) {
  Backend b;
  b.Start();
  ASSERT_TRUE(b.jobs.Set("one").has_value());
  auto got = b.jobs.Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "one");
  ASSERT_TRUE(b.jobs.Set("two").has_value());
  b.Stop("clipboard closed");
  // Each call returned its answer before the next was made, so the order is fixed and there is one
  // wake per job, three in all.
  EXPECT_EQ(b.ran, (std::vector<std::string>{"set one", "get", "set two"}));
  EXPECT_EQ(b.wakes.load(), 3);
}

TEST(ClipboardJobs, TextThatCannotBeSetIsRefusedWithoutAJob) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The explicit length 3 keeps the bytes after the embedded zero, which a plain C string would
  // cut off.
  const Case cases[] = {
      {"invalid UTF-8", std::string("a\xC3(", 3), "clipboard text is not valid UTF-8"},
      {"a zero character", std::string("a\0b", 3), "clipboard text holds a zero character"},
  };
  Backend b;
  b.Start();
  for (const auto& c : cases) {
    Status st = b.jobs.Set(c.text);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().code(), ErrCode::kInvalidArgument) << c.name;
    EXPECT_EQ(st.error().text(), c.message) << c.name;
  }
  b.Stop("clipboard closed");
  EXPECT_TRUE(b.ran.empty());
  // Zero wakes shows the refusal happens before the backend is disturbed, not just before set
  // runs.
  EXPECT_EQ(b.wakes.load(), 0);
}

TEST(ClipboardJobs, ClosingAnswersWaitingJobsAndEveryLaterOneAtOnce) {
  Backend b;  // never started: jobs wait until Close answers them
  // Both results start out as successes, so the checks below pass only if Close really delivered
  // an error.
  Result<std::string> waitingGet = std::string();
  Status waitingSet = Ok();
  std::thread getter([&] { waitingGet = b.jobs.Get(); });
  std::thread setter([&] { waitingSet = b.jobs.Set("lost"); });
  while (b.wakes.load() < 2) std::this_thread::yield();
  // Waiting for two wakes first keeps Close from overtaking the two calls, which would make them
  // later calls instead of waiting ones.
  b.jobs.Close("X server connection lost");
  getter.join();
  setter.join();
  ASSERT_FALSE(waitingGet.has_value());
  EXPECT_EQ(waitingGet.error().code(), ErrCode::kUnavailable);
  EXPECT_EQ(waitingGet.error().text(), "X server connection lost");
  ASSERT_FALSE(waitingSet.has_value());
  EXPECT_EQ(waitingSet.error().text(), "X server connection lost");

  // Later calls are answered without waiting for a thread that is gone, and wake nothing.
  auto later = b.jobs.Get();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "X server connection lost");
  EXPECT_FALSE(b.jobs.Set("x").has_value());
  // Still the two wakes of the getter and setter threads.
  EXPECT_EQ(b.wakes.load(), 2);
  EXPECT_TRUE(b.ran.empty());
}

}  // namespace
}  // namespace corvane
