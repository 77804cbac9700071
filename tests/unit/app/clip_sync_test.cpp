// Clipboard sync against the in-memory clipboard: the synchroniser's rules one poll at a time, the
// clipboard thread, and the host session's "clip" and "clipboard" messages over in-memory sealed
// channels.
#include <gtest/gtest.h>

#include "app/clip_sync.h"
#include "app/host_session.h"
#include "platform/fake/fake_clipboard.h"
#include "proto/mem_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Coroutines move forward only while io_ is run, inside runTask or an explicit run_for, so a test
// decides when a poll, an apply or a spawned loop gets time. The fake clipboard's state is shared
// with the clipboard thread: a test plays the local user by changing state_ and sees what the
// synchroniser wrote through the same object.
class ClipSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeClipboardState>();
    // The factory holds its own reference to the state, so the clipboard it makes stays tied to
    // state_ whenever the thread calls it.
    thread_ = std::make_shared<ClipboardThread>(
        [st = state_]() -> Result<std::unique_ptr<Clipboard>> { return NewFakeClipboard(st, fakeMax_); });
  }

  // Runs one coroutine to its end by pumping io_ in 5 ms slices, so work spawned earlier on io_
  // advances along with it. An exception thrown in the coroutine is carried out through its
  // completion handler and thrown again here, in the test's own call stack.
  template <typename F>
  void runTask(F&& makeTask, Duration limit = 10s) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(io_, makeTask(), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) {
      io_.run_for(5ms);
      // run_for leaves the context stopped once it runs out of work, and a stopped context runs
      // nothing more until it is restarted.
      if (io_.stopped()) io_.restart();
    }
    ASSERT_TRUE(done) << "timed out";
    if (err) std::rethrow_exception(err);
  }

  // Plays the sending side. The parameters are taken by value so that they live in the coroutine's
  // frame, whatever happens to the lambda that called it. A set error is returned before the text
  // is stored, so sent_ lists just the texts whose send succeeded.
  static Task<Status> record(std::vector<std::string>* sent, std::optional<Error> fail, std::string text) {
    if (fail) co_return *fail;
    sent->push_back(std::move(text));
    co_return Ok();
  }

  // The clipboard as it is during this call becomes the starting point: a text copied before
  // make() is old, one copied after it is a change. Creation is awaited, so a test may copy as
  // soon as make() returns.
  std::shared_ptr<ClipSync> make() {
    std::shared_ptr<ClipSync> s;
    // sendFail_ is read at each send, not when the synchroniser is created.
    ClipSync::SendFn send = [this](std::string t) { return record(&sent_, sendFail_, std::move(t)); };
    runTask([&]() -> Task<void> { s = co_await ClipSync::newClipSync(thread_, send); });
    return s;
  }
  void poll(ClipSync& s, Status* st = nullptr) {
    runTask([&]() -> Task<void> {
      Status r = co_await s.poll();
      if (st) *st = r;
    });
  }
  // False means that the text was refused or could not be written: sync is off, the text is over
  // the limit, or the clipboard failed. True also covers a text that needed no write because it
  // was already there.
  bool apply(ClipSync& s, std::string text) {
    bool ok = false;
    runTask([&]() -> Task<void> { ok = co_await s.apply(std::move(text)); });
    return ok;
  }

  // Static, so the factory lambda in SetUp can use it without capturing this.
  static inline size_t fakeMax_ = std::string::npos;  // the fake clipboard reads texts of any size
  asio::io_context io_;
  std::shared_ptr<FakeClipboardState> state_;
  std::shared_ptr<ClipboardThread> thread_;
  std::vector<std::string> sent_;
  std::optional<Error> sendFail_;
};

// Three copies made after the start lead to two sends. The second "first" is a new change, but its
// text equals the last one sent, so it is dropped; the multi-byte text then arrives unaltered.
TEST_F(ClipSyncTest, TextFromBeforeTheSessionStaysAndLaterCopiesTravelOnce) {
  state_->Copy("old secret");
  auto s = make();
  poll(*s);
  EXPECT_TRUE(sent_.empty());
  state_->Copy("first");
  poll(*s);
  poll(*s);  // no change: nothing more
  state_->Copy("first");  // copied again: a new change with equal text
  poll(*s);
  state_->Copy("Grüße 漢字 🙂");
  poll(*s);
  EXPECT_EQ(sent_, (std::vector<std::string>{"first", "Grüße 漢字 🙂"}));
}

// Without this rule two synchronised computers would pass one text back and forth for ever. It has
// to hold in both directions: for a text just written here and for a text just sent from here.
TEST_F(ClipSyncTest, AppliedTextIsWrittenAndNotSentBack) {
  auto s = make();
  EXPECT_TRUE(apply(*s, "from the other side"));
  EXPECT_EQ(state_->Text(), "from the other side");
  poll(*s);
  EXPECT_TRUE(sent_.empty());
  // The same text again writes nothing; a local copy afterwards travels.
  EXPECT_TRUE(apply(*s, "from the other side"));
  // Writes() lists what went through SetText. A local Copy does not add to it, so the count is
  // still 1 at the end of the test although "local" reached the clipboard in between.
  EXPECT_EQ(state_->Writes().size(), 1u);
  state_->Copy("local");
  poll(*s);
  EXPECT_EQ(sent_, std::vector<std::string>{"local"});
  // What we sent is not written back when the other side echoes it.
  EXPECT_TRUE(apply(*s, "local"));
  EXPECT_EQ(state_->Writes().size(), 1u);
}

// The clipboard of a computer where another program copies the moment a received text was written
// (before the synchroniser looks at the clipboard again).
class CopiedRightAfterWrite : public Clipboard {
 public:
  CopiedRightAfterWrite(std::shared_ptr<FakeClipboardState> st, std::string copy)
      : st_(st), inner_(NewFakeClipboard(st)), copy_(std::move(copy)) {}
  uint32_t SequenceNumber() override { return inner_->SequenceNumber(); }
  Result<std::string> GetText() override { return inner_->GetText(); }
  // The other program's copy follows a successful write and is in place before SetText returns.
  // Whatever the caller reads from the clipboard afterwards, the sequence number included,
  // therefore already belongs to that copy.
  Status SetText(std::string_view text) override {
    Status st = inner_->SetText(text);
    if (st.has_value()) st_->Copy(copy_);
    return st;
  }

 private:
  std::shared_ptr<FakeClipboardState> st_;
  std::unique_ptr<Clipboard> inner_;
  std::string copy_;
};

// A synchroniser that took the clipboard's state after its write for its own work would swallow
// the other program's copy. Here the first poll must send that copy and the second must find
// nothing new.
TEST_F(ClipSyncTest, ACopyRightAfterAnAppliedTextTravels) {
  // Replaces the thread from SetUp before make() is called, since the synchroniser keeps the
  // thread it is created with.
  thread_ = std::make_shared<ClipboardThread>([st = state_]() -> Result<std::unique_ptr<Clipboard>> {
    return std::unique_ptr<Clipboard>(std::make_unique<CopiedRightAfterWrite>(st, "copied right after"));
  });
  auto s = make();
  EXPECT_TRUE(apply(*s, "from the other side"));
  EXPECT_EQ(state_->Writes(), std::vector<std::string>{"from the other side"});
  poll(*s);
  poll(*s);
  EXPECT_EQ(sent_, std::vector<std::string>{"copied right after"});
}

// A change seen while sync is off is used up rather than queued, so switching on does not release
// a text that was copied under the expectation of staying local.
TEST_F(ClipSyncTest, SyncOffStopsBothWaysAndOnSendsOnlyLaterChanges) {
  auto s = make();
  s->enabled.store(false);
  state_->Copy("while off");
  poll(*s);
  EXPECT_FALSE(apply(*s, "incoming while off"));
  EXPECT_EQ(state_->Text(), "while off");
  EXPECT_TRUE(state_->Writes().empty());
  s->enabled.store(true);
  // If the poll made while sync was off had left the change pending, this one would send "while
  // off".
  poll(*s);
  EXPECT_TRUE(sent_.empty());
  state_->Copy("after on");
  poll(*s);
  EXPECT_EQ(sent_, std::vector<std::string>{"after on"});
  EXPECT_TRUE(apply(*s, "incoming after on"));
  EXPECT_EQ(state_->Text(), "incoming after on");
}

// A text of exactly kClipTextLimit bytes passes and one byte more is dropped whole, not cut to
// fit. The texts use different letters, so the rule about equal texts cannot decide any of the
// outcomes meant for the limit.
TEST_F(ClipSyncTest, LimitIsExactBothWays) {
  const std::string atLimit(kClipTextLimit, 'a');
  const std::string over(kClipTextLimit + 1, 'b');
  auto s = make();
  state_->Copy(atLimit);
  poll(*s);
  state_->Copy(over);
  poll(*s);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].size(), kClipTextLimit);

  EXPECT_FALSE(apply(*s, over));
  EXPECT_EQ(state_->Text()->size(), over.size());  // untouched
  EXPECT_TRUE(apply(*s, std::string(kClipTextLimit, 'c')));
  EXPECT_EQ(*state_->Text(), std::string(kClipTextLimit, 'c'));
}

TEST_F(ClipSyncTest, NonTextBusyAndUnwritableClipboardsSendNothing) {
  auto s = make();
  state_->CopyImage();
  poll(*s);
  EXPECT_TRUE(sent_.empty());

  // A busy clipboard fails the read for that change; it is not read again until the next change.
  state_->Copy("busy");
  state_->FailWith(Error(ErrCode::kDeadlineExceeded, "the clipboard owner did not answer within 2000 ms"));
  poll(*s);
  // Taken after the failed read. An equal count after the next poll shows that the failure used up
  // the change, even though the clipboard would answer again by then.
  int reads = state_->Reads();
  state_->FailWith(std::nullopt);
  poll(*s);
  EXPECT_EQ(state_->Reads(), reads);
  EXPECT_TRUE(sent_.empty());
  state_->Copy("free again");
  poll(*s);
  EXPECT_EQ(sent_, std::vector<std::string>{"free again"});

  state_->FailWith(Error(ErrCode::kFailedPrecondition, "could not take the clipboard"));
  // A text whose write failed must not be remembered as applied. If it were, its second arrival
  // below would count as already there and "free again" would stay on the clipboard.
  EXPECT_FALSE(apply(*s, "not written"));
  state_->FailWith(std::nullopt);
  EXPECT_EQ(state_->Text(), "free again");
  // Nothing changed: the text that failed to land is written on its next arrival.
  EXPECT_TRUE(apply(*s, "not written"));
  EXPECT_EQ(state_->Text(), "not written");
}

// The context is not cancelled in this test, so run() can end only because the send failed; the 2
// s limit catches a loop that goes on polling. Applying a text does not depend on that loop and
// works after it has ended.
TEST_F(ClipSyncTest, FailedSendEndsPollingButApplyGoesOn) {
  auto ctx = Context::Root(io_.get_executor());
  sendFail_ = Error(ErrCode::kClosed, "use of closed connection");
  ClipSync::SendFn send = [this](std::string t) { return record(&sent_, sendFail_, std::move(t)); };
  std::shared_ptr<ClipSync> fast;
  ClipSync::Options o;
  o.every = 20ms;
  runTask([&]() -> Task<void> { fast = co_await ClipSync::newClipSync(thread_, send, o); });
  state_->Copy("lost");
  runTask([&]() -> Task<void> { co_await fast->run(ctx); }, 2s);  // returns by itself
  EXPECT_TRUE(apply(*fast, "still applied"));
  EXPECT_EQ(state_->Text(), "still applied");
}

TEST_F(ClipSyncTest, RunPollsUntilItsContextEnds) {
  ClipSync::SendFn send = [this](std::string t) { return record(&sent_, sendFail_, std::move(t)); };
  std::shared_ptr<ClipSync> s;
  ClipSync::Options o;
  o.every = 20ms;
  runTask([&]() -> Task<void> { s = co_await ClipSync::newClipSync(thread_, send, o); });
  auto ctx = Context::Root(io_.get_executor());
  // The loop is merely queued here. It gets its time inside the runTask and run_for calls that
  // follow.
  Spawn(io_.get_executor(), s->run(ctx));
  state_->Copy("one");
  runTask([&]() -> Task<void> {
    while (sent_.empty()) co_await SleepFor(5ms);
  });
  ctx->Cancel();
  // Cancelling needs running time to take effect, so the loop gets 50 ms to notice it. The 100 ms
  // after the second copy would hold about five polls at 20 ms each, enough to send "two" if the
  // loop were still alive.
  io_.run_for(50ms);
  state_->Copy("two");
  io_.run_for(100ms);
  EXPECT_EQ(sent_, std::vector<std::string>{"one"});
}

// After a failed opening the thread answers from the stored error until the delay has passed, so
// frequent polls do not hammer a display that is not there. With a delay of 100 ms, the immediate
// second call leaves attempts at 1, and the call after a 120 ms sleep raises it to 2.
TEST(ClipboardThreadTest, FailedFactoryIsRetriedAfterTheDelay) {
  asio::io_context io;
  int attempts = 0;
  auto st = std::make_shared<FakeClipboardState>();
  // Declared after the counter and the state that its factory captures by reference, so it is
  // destroyed before them.
  ClipboardThread t(
      [&]() -> Result<std::unique_ptr<Clipboard>> {
        if (++attempts == 1) return Unavailable("cannot open X display :99");
        return NewFakeClipboard(st);
      },
      100ms);
  auto call = [&]() {
    // Starts as an error, so a request that did not run cannot pass for a success.
    Result<uint32_t> r = Internal("not run");
    asio::co_spawn(io, [&]() -> Task<void> { r = co_await t.Sequence(); }, asio::detached);
    io.run();
    // run() returns when no work is left and leaves the context stopped; without the restart the
    // next call would run nothing.
    io.restart();
    return r;
  };
  auto first = call();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "cannot open X display :99");
  EXPECT_FALSE(call().has_value());  // within the delay: the last error, no new attempt
  EXPECT_EQ(attempts, 1);
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(call().has_value());
  EXPECT_EQ(attempts, 2);
}

// A clipboard that cannot be opened is reported unavailable from the start, and the synchroniser says
// so again once a poll finds it usable.
TEST(ClipSyncAvailabilityTest, UnavailableAtTheStartThenUsableAgain) {
  asio::io_context io;
  int attempts = 0;
  auto st = std::make_shared<FakeClipboardState>();
  auto thread = std::make_shared<ClipboardThread>(
      [&]() -> Result<std::unique_ptr<Clipboard>> {
        if (++attempts == 1) return Unavailable("cannot open X display :99");
        return NewFakeClipboard(st);
      },
      100ms);
  // Collects what the callback hears. The failure at the start is visible through available() but
  // not reported here, so the list stays empty until the change to usable adds a single true.
  std::vector<bool> told;
  ClipSync::Options opts;
  opts.onAvailable = [&](bool ok) { told.push_back(ok); };
  ClipSync::SendFn send = [](std::string) -> Task<Status> { co_return Ok(); };
  std::shared_ptr<ClipSync> s;
  auto run = [&](auto makeTask) {
    asio::co_spawn(io, makeTask(), asio::detached);
    io.run();
    io.restart();
  };
  // A clipboard that cannot be opened does not prevent creation: the result is non-null and begins
  // as unavailable.
  run([&]() -> Task<void> { s = co_await ClipSync::newClipSync(thread, send, opts); });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->available());
  run([&]() -> Task<void> { (void)co_await s->poll(); });  // within the reopen delay: still unavailable
  EXPECT_FALSE(s->available());
  EXPECT_TRUE(told.empty());
  std::this_thread::sleep_for(120ms);
  run([&]() -> Task<void> { (void)co_await s->poll(); });
  EXPECT_TRUE(s->available());
  EXPECT_EQ(told, std::vector<bool>{true});
}

// ---- the host session's clipboard messages ----------------------------------------------------------

std::pair<std::shared_ptr<Secure>, std::shared_ptr<Secure>> securePair(Executor ex) {
  // The host passes the h2v key first and the viewer the v2h key, so the key one end seals with is
  // the key the other end opens with. With the same order on both ends no message could be opened.
  auto [a, b] = NewMemConnPair(ex);
  crypto::Key32 h2v{}, v2h{};
  h2v.fill(0x11);
  v2h.fill(0x22);
  return {*Secure::Create(ex, a, h2v, v2h), *Secure::Create(ex, b, v2h, h2v)};
}

Task<Status> sendText(Secure& s, const std::string& text) {
  co_return co_await s.Send(kKindJSON,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The next JSON message of type t within limit, or null.
Task<json> recvType(Secure& s, const std::string& t, Duration limit) {
  // The end time is fixed once, so messages of other types use up the limit instead of extending
  // it. A closed channel and a passed deadline both give null, which the tests below read as
  // "nothing came".
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    s.Conn().SetReadDeadline(end);
    auto m = co_await s.Recv();
    if (!m.has_value()) break;
    if (m->kind != kKindJSON) continue;
    // With exceptions switched off, malformed text gives a discarded value, which is_object() then
    // rejects.
    auto j = json::parse(m->payload.begin(), m->payload.end(), nullptr, false);
    if (j.is_object() && j.value("t", "") == t) co_return j;
  }
  co_return json();
}

// Here the session polls by itself, so a message that must not come is tested by waiting a full
// second for it.
TEST_F(ClipSyncTest, HostSessionSendsCopiesAppliesClipsAndObeysTheSwitch) {
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  auto root = Context::Root(io_.get_executor());
  state_->Copy("before the session");
  HostSessionHooks hooks;
  hooks.clipboard = thread_;
  auto session = HostSession::newHostSession("abcdef0123456789", "peer", "relay", host, hooks, root);
  Spawn(io_.get_executor(), session->run());
  // Receiving "info" shows that the session is running and that the sealed channel works before
  // the clipboard is touched.
  runTask([&]() -> Task<void> { co_await recvType(*viewer, "info", 2s); });
  // The synchroniser takes the clipboard as it is once it exists; copies from then on travel.
  runTask([&]() -> Task<void> {
    while (!session->clip) co_await SleepFor(2ms);
  });

  json got;
  state_->Copy("copied on the host ✓");
  runTask([&]() -> Task<void> { got = co_await recvType(*viewer, "clip", 3s); });
  EXPECT_EQ(got, (json{{"t", "clip"}, {"text", "copied on the host ✓"}}));

  // From the viewer: written to the host's clipboard, never sent back.
  // (Messages are built outside the coroutines: see core/async.h on g++ 12.)
  const std::string fromViewer = json{{"t", "clip"}, {"text", "from the viewer"}}.dump();
  const std::string whileOff = json{{"t", "clip"}, {"text", "viewer while off"}}.dump();
  runTask([&]() -> Task<void> { co_await sendText(*viewer, fromViewer); });
  runTask([&]() -> Task<void> { got = co_await recvType(*viewer, "clip", 1s); });
  EXPECT_TRUE(got.is_null()) << got.dump();
  EXPECT_EQ(state_->Text(), "from the viewer");

  // Off: neither way. On again: only later changes.
  runTask([&]() -> Task<void> { co_await sendText(*viewer, R"({"t":"clipboard","on":false})"); });
  state_->Copy("host copy while off");
  runTask([&]() -> Task<void> { co_await sendText(*viewer, whileOff); });
  runTask([&]() -> Task<void> { got = co_await recvType(*viewer, "clip", 1s); });
  EXPECT_TRUE(got.is_null()) << got.dump();
  // The viewer's text was sent before the one-second wait above, so the session has had time to
  // handle it; the host's own copy is still there because the text was refused.
  EXPECT_EQ(state_->Text(), "host copy while off");
  runTask([&]() -> Task<void> { co_await sendText(*viewer, R"({"t":"clipboard","on":true})"); });
  state_->Copy("host copy after on");
  runTask([&]() -> Task<void> { got = co_await recvType(*viewer, "clip", 3s); });
  EXPECT_EQ(got.value("text", ""), "host copy after on");

  session->close();
  // Gives the session's coroutines time to finish while the objects they use still exist.
  io_.run_for(50ms);
}

}  // namespace
}  // namespace corvane
