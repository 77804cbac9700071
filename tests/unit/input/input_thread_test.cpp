/*
 * Drives an InputThread with jobs that call an InputInjector, and checks where they run, when the
 * injector is made, dropped and made again, and what becomes of jobs still queued at destruction.
 * Jobs go in through Enqueue, which hands back a ticket for Wait, or through Run, whose task
 * RunSync blocks on. ProbeInjector writes into a Shared block that the test also holds, since the
 * injector itself may be gone by the time the test looks. Other tests read the injected events
 * back as strings from a FakeInputLog.
 */
#include "input/input_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/fake/fake_input.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// An injector that notes the thread it is destroyed on and can be told to report a lost display.
class ProbeInjector : public InputInjector {
 public:
  struct Shared {
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
    // Has no lock of its own: it is written before destroyed is incremented, and read only after
    // the InputThread has been reset.
    std::optional<std::thread::id> destroyedOn;
    // One-shot: MouseMove clears it with exchange, so a single move fails and the next one
    // succeeds.
    std::atomic<bool> lose{false};
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
  };
  explicit ProbeInjector(std::shared_ptr<Shared> s) : s_(std::move(s)) { ++s_->made; }
  ~ProbeInjector() override {
    s_->destroyedOn = std::this_thread::get_id();
    ++s_->destroyed;
  }
  Status MouseMove(int x, int) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Recorded before the loss is checked, so a failing move still shows up in order; the reopen
    // test therefore expects 1 as well as 2.
    s_->order.push_back(x);
    s_->threads.push_back(std::this_thread::get_id());
    if (s_->lose.exchange(false)) return Unavailable("X server connection lost");
    return Ok();
  }
  Status MouseButton(int, bool, int, int) override { return Ok(); }
  Status MouseWheel(int, int) override { return Ok(); }
  Status KeyEvent(uint16_t, bool, bool) override { return Ok(); }
  Status TypeText(std::string_view) override { return Ok(); }

 private:
  std::shared_ptr<Shared> s_;
};

InputThread::Job moveTo(int x) {
  return [x](InputInjector& in) { return in.MouseMove(x, 0); };
}

TEST(InputThreadTest, RunsJobsInQueueOrderOnItsOwnThread) {
  IoThread io;
  auto s = std::make_shared<ProbeInjector::Shared>();
  auto th = std::make_unique<InputThread>(
      [s]() -> Result<std::unique_ptr<InputInjector>> { return std::make_unique<ProbeInjector>(s); });
  // Queue everything first from the I/O thread, then wait for all of it.
  Status last = RunSync(io.executor(), [&]() -> Task<Status> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<InputThread::Ticket>> tickets;
    // All 100 jobs are queued before the first wait. Waiting inside this loop would have at most
    // one job pending and prove nothing about queue order.
    for (int i = 0; i < 100; ++i) tickets.push_back(th->Enqueue(ex, moveTo(i)));
    Status st = Ok();
    for (auto& t : tickets) st = co_await InputThread::Wait(t);
    co_return st;
  }());
  EXPECT_TRUE(last.has_value());
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(s->order, want);
  ASSERT_FALSE(s->threads.empty());
  for (auto id : s->threads) EXPECT_EQ(id, s->threads.front());
  EXPECT_NE(s->threads.front(), std::this_thread::get_id());
  const auto runner = s->threads.front();
  // The injector lives as long as its InputThread here, so the destruction checks only hold after
  // this reset.
  th.reset();
  EXPECT_EQ(s->destroyed.load(), 1);
  EXPECT_EQ(s->destroyedOn, runner);  // the injector dies on the thread that used it
  EXPECT_EQ(s->made.load(), 1);
}

TEST(InputThreadTest, FailedOpenReportsItsErrorAndRetriesAfterTheDelay) {
  IoThread io;
  std::atomic<int> attempts{0};
  std::atomic<bool> available{false};
  auto log = std::make_shared<FakeInputLog>();
  InputThread th(
      [&]() -> Result<std::unique_ptr<InputInjector>> {
        // Counts failed opens too, which is how the test tells a refused retry from a retry that
        // failed.
        ++attempts;
        if (!available.load()) return Unavailable("cannot open X display \":99\"");
        return NewFakeInput(log);
      },
      50ms);
  Status st = RunSync(io.executor(), th.Run(moveTo(1)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot open X display \":99\"");
  // Within the delay the factory is not asked again.
  available = true;
  // The display could be opened by now, but the 50 ms since the failed open have not passed, so
  // the job fails without a factory call.
  st = RunSync(io.executor(), th.Run(moveTo(2)));
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(attempts.load(), 1);
  std::this_thread::sleep_for(60ms);
  st = RunSync(io.executor(), th.Run(moveTo(3)));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(attempts.load(), 2);
  // Jobs 1 and 2 never reached an injector and are not replayed once the display opens.
  EXPECT_EQ(log->Strings(), std::vector<std::string>{"move 3,0"});
}

TEST(InputThreadTest, LostDisplayMakesALaterJobReopen) {
  IoThread io;
  auto s = std::make_shared<ProbeInjector::Shared>();
  // The zero retry delay lets the very next job open the display again.
  InputThread th([s]() -> Result<std::unique_ptr<InputInjector>> { return std::make_unique<ProbeInjector>(s); },
                 0ms);
  s->lose = true;
  Status st = RunSync(io.executor(), th.Run(moveTo(1)));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCode::kUnavailable));
  // Checked while the InputThread is still alive: the lost injector is discarded by the failing
  // job, not at shutdown.
  EXPECT_EQ(s->destroyed.load(), 1);
  st = RunSync(io.executor(), th.Run(moveTo(2)));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(s->made.load(), 2);
  EXPECT_EQ(s->order, (std::vector<int>{1, 2}));
}

TEST(InputThreadTest, DestructionRunsWhatIsStillQueued) {
  IoThread io;
  auto log = std::make_shared<FakeInputLog>();
  auto th = std::make_unique<InputThread>(
      [log]() -> Result<std::unique_ptr<InputInjector>> { return NewFakeInput(log); });
  std::promise<void> gate;
  // A shared_future can be copied, so the job can hold it by value.
  auto opened = gate.get_future().share();
  // The first job holds the thread until the others are queued and destruction has begun.
  auto first = th->Enqueue(io.executor(), [opened](InputInjector& in) {
    opened.wait();
    return in.KeyEvent(0xA0, false, true);
  });
  auto second = th->Enqueue(io.executor(), [](InputInjector& in) { return in.KeyEvent(0xA0, false, false); });
  // The gate needs a thread of its own: the reset below waits for the first job, so this thread
  // could not open it afterwards.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    gate.set_value();
  });
  th.reset();
  releaser.join();
  EXPECT_EQ(log->Strings(), (std::vector<std::string>{"key 0xa0 down", "key 0xa0 up"}));
}

}  // namespace
}  // namespace corvane
