// The peer rules, with two Transfers wired back to back the way the host session and the viewer
// bridge wire them to the sealed channel.
#include "files/transfers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>

#include "files_test_util.h"

namespace corvane::files {
namespace {

using testing::RandomBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
namespace fs = std::filesystem;

// One side: what it sent to the peer and to its page.
struct Side {
  // Set by make. The hooks inside it hold this Side's address, so the Side must stay in place
  // afterwards.
  std::shared_ptr<Transfers> tr;
  // Recorded before delivery, so messages appear here even when deliver is off or there is no
  // peer.
  std::vector<FX> toPeer;
  std::vector<Progress> toPage;
  // One entry per failure, in the form "job: text".
  std::vector<std::string> writeErrors;
  // May be null for the sendFX hook, which then only records. jsonTo and dataTo need it set while
  // deliver is on.
  Side* peer = nullptr;
  bool deliver = true;  // pass what this side sends on to the peer

  void make(Executor ex, bool viewer) {
    TransferHooks h;
    h.sendFX = [this](const FX& m) -> Task<Status> {
      toPeer.push_back(m);
      // Waits until the peer has taken the message, so a peer whose queue is full holds this side
      // back.
      if (deliver && peer) co_await peer->tr->HandleFX(m);
      co_return Ok();
    };
    // Only the viewer gets a page. On the host the hook stays empty and toPage is not filled.
    if (viewer) h.toPage = [this](const Progress& p) -> Task<void> {
      toPage.push_back(p);
      co_return;
    };
    h.onWriteError = [this](const std::string& job, const Error& e) { writeErrors.push_back(job + ": " + e.text()); };
    tr = Transfers::Create(ex, h);
  }
  // Senders for SendPaths that deliver to the peer.
  JSONSender jsonTo() {
    return [this](const FX& m) -> Task<Status> {
      toPeer.push_back(m);
      if (deliver) co_await peer->tr->HandleFX(m);
      co_return Ok();
    };
  }
  // The optional callback runs after each chunk, whether or not it was delivered.
  DataSender dataTo(std::function<void()> each = nullptr) {
    return [this, each](std::span<const uint8_t> b) -> Task<Status> {
      // The span only views the sender's buffer, so the peer is handed bytes of its own.
      Bytes copy(b.begin(), b.end());
      if (deliver) co_await peer->tr->HandleData(std::move(copy));
      if (each) each();
      co_return Ok();
    };
  }
  // Renders each message as its op, followed by the error text if there is one, such as "error
  // @fx.cancelled".
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& m : toPeer) out.push_back(m.op + (m.err.empty() ? "" : " " + m.err));
    return out;
  }
};

class TransfersTest : public ::testing::Test {
 public:
  // Also called by tests between their cases. Assigning a new Side drops the old Transfers and the
  // records but keeps the member's address, which the hooks made afterwards capture. The peers are
  // linked last.
  void SetUp() override {
    ex = io.executor();
    root = Context::Root(ex);
    host = Side();
    viewer = Side();
    host.make(ex, false);
    viewer.make(ex, true);
    host.peer = &viewer;
    viewer.peer = &host;
  }
  // Waits (on the I/O thread) until pred holds, draining both workers in between.
  void waitUntil(std::function<bool()> pred, const char* what) {
    auto end = Clock::now() + std::chrono::seconds(10);
    // Both workers are drained before pred looks, so it sees the effects of what was queued until
    // then. The lambda is a temporary of this full expression and so outlives the coroutine that
    // uses its captures.
    while (!RunSync(ex, [&]() -> Task<bool> {
      co_await host.tr->Drain();
      co_await viewer.tr->Drain();
      co_return pred();
    }())) {
      // ASSERT leaves the current function with a bare return, so this helper has to be void.
      ASSERT_LT(Clock::now(), end) << "timed out waiting for " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // f is a parameter that lives until RunSync returns, which keeps the captures valid while the
  // coroutine is suspended.
  void run(std::function<Task<void>()> f) { RunSync(ex, f()); }

  // Declared first and therefore destroyed last: the Sides and the context go away while their I/O
  // thread still exists.
  IoThread io;
  Executor ex;
  ContextPtr root;
  Side host, viewer;
};

TEST_F(TransfersTest, DownloadOfATreeArrivesWhole) {
  TempDir src, dst;
  WriteFile(src / "Tree/a/b/deep.bin", RandomBytes(200000, 3));
  fs::create_directories(src / "Tree/empty");
  WriteFile(src / "Tree/top.txt", "top");
  // A "Tree" is already in the target folder, so the download has to land in "Tree (1)" and leave
  // this one untouched.
  WriteFile(dst / "Tree/existing", "e");
  bool ended = false;
  run([&]() -> Task<void> {
    // Expect names the target folder and makes the job known. A "start" for a job not expected is
    // refused, as the second peer rule shows.
    auto st = co_await viewer.tr->Expect("d1", dst.path());
    EXPECT_TRUE(st.has_value());
    // The send runs on after this call returns. Its end is reported through the callback, so the
    // variables captured there must outlive the job.
    host.tr->StartSend(root, "d1", {src / "Tree"}, host.jsonTo(), host.dataTo(), nullptr,
                       [&](Status s, bool cancelled) -> Task<void> {
                         EXPECT_TRUE(s.has_value());
                         EXPECT_FALSE(cancelled);
                         ended = true;
                         co_return;
                       });
  });
  // Sender and receiver finish separately, so both ends are awaited before the files are compared.
  waitUntil([&] { return ended && !viewer.toPage.empty() && viewer.toPage.back().done; }, "the download");
  EXPECT_EQ(ReadFile(dst / "Tree (1)/a/b/deep.bin"), RandomBytes(200000, 3));
  EXPECT_EQ(Tree(dst.path()), (std::vector<std::string>{"Tree (1)/", "Tree (1)/a/", "Tree (1)/a/b/",
                                                        "Tree (1)/a/b/deep.bin", "Tree (1)/empty/",
                                                        "Tree (1)/top.txt", "Tree/", "Tree/existing"}));
  const Progress& last = viewer.toPage.back();
  EXPECT_EQ(last.dir, "down");
  EXPECT_EQ(last.err, "");
  // 200000 bytes of deep.bin plus 3 of top.txt. The empty folder adds nothing.
  EXPECT_EQ(last.bytes, 200003);
  EXPECT_EQ(last.total, 200003);
  EXPECT_FALSE(host.tr->Sending("d1"));
}

TEST_F(TransfersTest, AConfirmedSendEndsWithTheReceiversVerdict) {
  struct Case {
    const char* what;
    std::string answer;  // op from the receiving side after everything was sent ("" = none until the link goes)
    // Used twice: as the text of the receiver's answer and as the text the job's result must
    // carry.
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"ok", "ok", ""},
      {"the receiver failed after the last byte", "error", "No space left on device"},
  };
  for (const auto& c : cases) {
    SetUp();
    TempDir src;
    WriteFile(src / "f", "content");
    // The host hears nothing and so cannot answer. The verdict is fed in by hand below.
    viewer.deliver = false;
    bool ended = false;
    Status result;
    run([&]() -> Task<void> {
      // The last argument asks for a confirmed send: after its own "done" the job stays open until
      // the receiver answers "ok" or "error".
      viewer.tr->StartSend(root, "v1", {src / "f"}, viewer.jsonTo(), viewer.dataTo(), nullptr,
                           [&](Status s, bool) -> Task<void> { ended = true; result = s; co_return; }, true);
      co_return;
    });
    waitUntil([&] { return !viewer.toPeer.empty() && viewer.toPeer.back().op == "done"; }, "everything sent");
    EXPECT_FALSE(ended) << c.what << ": the job waits for the receiver";
    run([&]() -> Task<void> {
      // The first answer settles the job, and its text becomes the result.
      FX a;
      a.op = c.answer;
      a.job = "v1";
      a.err = c.wantErr;
      co_await viewer.tr->HandleFX(a);
      // The receiver answers each later message of a job it has dropped; those answers change nothing.
      FX later;
      later.op = "error";
      later.job = "v1";
      later.err = "@fx.unknownJob";
      co_await viewer.tr->HandleFX(later);
    });
    waitUntil([&] { return ended; }, "the verdict");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().text(), c.wantErr);
    }
    EXPECT_TRUE(viewer.toPage.empty()) << c.what << ": the verdict is the job's result, not a second record";
  }
}

TEST_F(TransfersTest, PeerRules) {
  struct Case {
    const char* what;
    // The cases capture nothing and reach the fixture through the first argument, followed by the
    // source and the target folder.
    std::function<void(TransfersTest&, TempDir&, TempDir&)> act;
  };
  // Each case checks one rule from the side it concerns.
  const std::vector<Case> cases = {
      {"1: an incoming error stops this side's upload and the page is told", [](TransfersTest& t, TempDir& src, TempDir&) {
         // 40 chunks, so that the error handled below meets an upload still under way.
         WriteFile(src / "big", RandomBytes(40 * kChunkSize, 1));
         t.viewer.deliver = false;  // the host never hears of it: only the error below reaches the viewer
         bool ended = false, cancelled = false;
         t.run([&]() -> Task<void> {
           t.viewer.tr->StartSend(t.root, "u1", {src / "big"}, t.viewer.jsonTo(), t.viewer.dataTo(), nullptr,
                                  [&](Status, bool c) -> Task<void> { ended = true; cancelled = c; co_return; });
           FX e;
           e.op = "error";
           e.job = "u1";
           e.err = "No space left on device";
           co_await t.viewer.tr->HandleFX(e);
         });
         t.waitUntil([&] { return ended; }, "the upload to end");
         // A job stopped by the peer's error ends as cancelled. The reason itself goes to the
         // page, in a single final record.
         EXPECT_TRUE(cancelled);
         ASSERT_EQ(t.viewer.toPage.size(), 1u);
         EXPECT_EQ(t.viewer.toPage[0].dir, "up");
         EXPECT_TRUE(t.viewer.toPage[0].done);
         EXPECT_EQ(t.viewer.toPage[0].err, "No space left on device");
         // The job stopped early: no "end" or "done" went out after it.
         auto ops = t.viewer.ops();
         EXPECT_EQ(std::count(ops.begin(), ops.end(), "done"), 0);
         EXPECT_FALSE(t.viewer.tr->Sending("u1"));
       }},
      {"1: a cancel for a job this side does not send changes nothing", [](TransfersTest& t, TempDir&, TempDir&) {
         // Sent twice, so that a repeated cancel is covered as well.
         t.run([&]() -> Task<void> {
           FX c;
           c.op = "cancel";
           c.job = "nope";
           co_await t.host.tr->HandleFX(c);
           co_await t.host.tr->HandleFX(c);
         });
         // The condition holds at once, so this is one round of draining, after which an answer
         // would have been recorded.
         t.waitUntil([] { return true; }, "drain");
         EXPECT_TRUE(t.host.toPeer.empty());
       }},
      {"2: a refused message is answered with error", [](TransfersTest& t, TempDir&, TempDir&) {
         // Without a peer the answer is recorded and goes no further.
         t.host.peer = nullptr;
         t.run([&]() -> Task<void> {
           FX s;
           // No Expect came before this "start", which is the reason for the refusal.
           s.op = "start";
           s.job = "unknown";
           co_await t.host.tr->HandleFX(s);
         });
         t.waitUntil([&] { return !t.host.toPeer.empty(); }, "the answer");
         EXPECT_EQ(t.host.ops(), std::vector<std::string>{"error @fx.unknownJob"});
         EXPECT_EQ(t.host.toPeer[0].job, "unknown");
       }},
      {"2+4: a path attack aborts the receiving job, tells the sender and the page", [](TransfersTest& t, TempDir&, TempDir& dst) {
         t.viewer.deliver = false;
         // The first four bytes are the file id, high byte first, so 0, 0, 0, 77 is the id of the
         // "begin" refused below, and 'x' is its content.
         Bytes stray = {0, 0, 0, 77, 'x'};
         t.run([&]() -> Task<void> {
           EXPECT_TRUE((co_await t.viewer.tr->Expect("d2", dst.path())).has_value());
           FX b;
           b.op = "begin";
           b.job = "d2";
           b.fid = 77;
           // The path climbs out of the target folder.
           b.rel = "../../etc/evil";
           co_await t.viewer.tr->HandleFX(b);
           co_await t.viewer.tr->HandleData(stray);
         });
         t.waitUntil([&] { return t.viewer.toPeer.size() >= 2; }, "the errors");
         // Rule 4 from the abort's report, rule 2 from Handle's error; both carry the reason.
         for (const auto& m : t.viewer.toPeer) {
           EXPECT_EQ(m.op, "error");
           EXPECT_EQ(m.err, "invalid path \"../../etc/evil\"");
         }
         ASSERT_FALSE(t.viewer.toPage.empty());
         EXPECT_EQ(t.viewer.toPage.back().dir, "down");
         EXPECT_EQ(t.viewer.toPage.back().err, "invalid path \"../../etc/evil\"");
         // Neither the refused "begin" nor the data after it created anything in the target
         // folder.
         EXPECT_TRUE(Tree(dst.path()).empty());
       }},
      {"3+4: a write failure ends the job with the system's text", [](TransfersTest& t, TempDir&, TempDir& dst) {
         t.host.deliver = false;
         t.run([&]() -> Task<void> {
           EXPECT_TRUE((co_await t.host.tr->Expect("u3", dst.path())).has_value());
           FX s;
           s.op = "start";
           s.job = "u3";
           s.total = 1000;
           co_await t.host.tr->HandleFX(s);
           FX b;
           b.op = "begin";
           b.job = "u3";
           b.fid = 5;
           b.rel = "f";
           b.size = 1000;
           co_await t.host.tr->HandleFX(b);
         });
         // The worker opens the file in its own time. The limit is lowered only after that, so the
         // failure falls on the write.
         t.waitUntil([&] { return t.host.tr->receiver().OpenFiles() == 1; }, "the file to open");
         struct rlimit old, lim;
         ::getrlimit(RLIMIT_FSIZE, &old);
         // Starts from the old limits and lowers only the soft one. An unprivileged process may
         // raise that again up to the hard limit, so it can be restored.
         lim = old;
         lim.rlim_cur = 10;
         // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error
         // whose text is "File too large".
         auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &lim);
         // Reads as file id 0, which no "begin" announced. The single error expected below shows
         // that it brings no answer.
         Bytes zeros(100, 0);
         t.run([&]() -> Task<void> { co_await t.host.tr->HandleData(zeros); });
         // Four id bytes and 100 bytes of content, well past the limit of 10.
         Bytes d(4 + 100, 'y');
         PutDataFid(d.data(), 5);
         t.run([&]() -> Task<void> { co_await t.host.tr->HandleData(d); });
         // Waits for the peer's message and the write error hook, then restores limit and signal,
         // which hold for the whole process and would affect later cases.
         t.waitUntil([&] { return !t.host.toPeer.empty() && !t.host.writeErrors.empty(); }, "the error");
         ::setrlimit(RLIMIT_FSIZE, &old);
         ::signal(SIGXFSZ, oldSig);
         EXPECT_EQ(t.host.ops(), std::vector<std::string>{"error File too large"});
         EXPECT_EQ(t.host.writeErrors, std::vector<std::string>{"u3: File too large"});
         EXPECT_TRUE(Tree(dst.path()).empty());
       }},
      {"5: the user's cancel stops both directions of the job", [](TransfersTest& t, TempDir& src, TempDir& dst) {
         WriteFile(src / "big", RandomBytes(40 * kChunkSize, 2));
         t.viewer.deliver = false;
         // Three content bytes for file id 8, out of the 100 announced, so a partial file is there
         // when the cancel comes.
         Bytes some = {0, 0, 0, 8, 1, 2, 3};
         t.run([&]() -> Task<void> {
           EXPECT_TRUE((co_await t.viewer.tr->Expect("c5", dst.path())).has_value());
           FX s;
           s.op = "start";
           s.job = "c5";
           s.total = 100;
           co_await t.viewer.tr->HandleFX(s);
           FX b;
           b.op = "begin";
           b.job = "c5";
           b.fid = 8;
           b.rel = "incoming.bin";
           b.size = 100;
           co_await t.viewer.tr->HandleFX(b);
           co_await t.viewer.tr->HandleData(some);
         });
         bool ended = false, cancelled = false;
         t.run([&]() -> Task<void> {
           // Uses the job id that is already receiving, so one cancel has to find both directions.
           t.viewer.tr->StartSend(t.root, "c5", {src / "big"}, t.viewer.jsonTo(), t.viewer.dataTo(), nullptr,
                                  [&](Status, bool c) -> Task<void> { ended = true; cancelled = c; co_return; });
           co_await t.viewer.tr->UserCancel("c5");
         });
         t.waitUntil([&] { return ended && !t.viewer.toPage.empty(); }, "the cancel");
         EXPECT_TRUE(cancelled);
         // One final record per direction, both "@fx.cancelled"; the cancelled upload task adds none.
         int upEnds = 0, downEnds = 0;
         for (const auto& p : t.viewer.toPage) {
           // Progress records may come before the end; only final ones are counted.
           if (!p.done) continue;
           EXPECT_EQ(p.err, "@fx.cancelled");
           (p.dir == "up" ? upEnds : downEnds)++;
         }
         EXPECT_EQ(upEnds, 1);
         EXPECT_EQ(downEnds, 1);
         auto ops = t.viewer.ops();
         // Both messages have to go out; their order is left open.
         EXPECT_NE(std::find(ops.begin(), ops.end(), "cancel"), ops.end());
         EXPECT_NE(std::find(ops.begin(), ops.end(), "error @fx.cancelled"), ops.end());
         EXPECT_EQ(std::count(ops.begin(), ops.end(), "done"), 0);
         // The partly received file is removed too.
         EXPECT_TRUE(Tree(dst.path()).empty());
       }},
      {"lost link: every receiving job ends with @fx.connLost and leaves no partial file", [](TransfersTest& t, TempDir&, TempDir& dst) {
         t.viewer.deliver = false;
         t.run([&]() -> Task<void> {
           EXPECT_TRUE((co_await t.viewer.tr->Expect("l1", dst.path())).has_value());
           FX b;
           // No "start" is sent: after Expect, a "begin" alone gives the job an open file to clean
           // up.
           b.op = "begin";
           b.job = "l1";
           b.fid = 3;
           b.rel = "part.bin";
           co_await t.viewer.tr->HandleFX(b);
           // Not awaited, because the final record reaches the page later; the wait below covers
           // that.
           t.viewer.tr->AbortAll();
         });
         t.waitUntil([&] { return !t.viewer.toPage.empty(); }, "the abort");
         EXPECT_EQ(t.viewer.toPage[0].err, "@fx.connLost");
         EXPECT_TRUE(Tree(dst.path()).empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework has already run SetUp once. This fixture does not override TearDown, so
    // it is SetUp that gives each case fresh Sides and empty records.
    TearDown();
    SetUp();
    TempDir src, dst;
    c.act(*this, src, dst);
  }
}

// "fx" records count against the worker's budget like file data: while the worker is busy, a peer
// that keeps sending records waits (the session's receive loop with it) once the queue is full, instead
// of queueing without bound (120 records of 15 MiB once took a viewer from 24 to 495 MB).
TEST(TransfersBudget, QueuedRecordsAreChargedToTheWorkersBudget) {
  IoThread io;
  Executor ex = io.executor();
  TempDir dst;
  constexpr size_t kBudget = 4u << 20;
  auto tr = Transfers::Create(ex, TransferHooks{}, kBudget);
  // The worker blocks in the first progress report until released.
  std::promise<void> release;
  // Once released, later waits return at once, so further progress reports pass freely.
  std::shared_future<void> gate = release.get_future().share();
  // Written on the worker's side and read by the test thread.
  std::atomic<bool> blocked{false};
  tr->receiver().OnProgress = [&](const Progress&) {
    blocked = true;
    gate.wait();
  };
  ASSERT_TRUE(RunSync(ex, tr->Expect("b1", dst.path())).has_value());
  FX start;
  start.op = "start";
  start.job = "b1";
  // "start" alone brings about the first progress report, which is what blocks the worker.
  start.total = 10;
  RunSync(ex, tr->HandleFX(start));
  // One deadline of 10 seconds shared by both waiting loops.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!blocked) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Records of 1 MiB each, fed the way the receive loop feeds them: one after the other.
  constexpr int kRecords = 20;
  std::atomic<int> queued{0};
  FX big;
  // An "end" for a file that was never begun. The long rel is there for its weight, 1 MiB a
  // record.
  big.op = "end";
  big.job = "b1";
  big.fid = 77;
  big.rel = std::string(1u << 20, 'r');
  auto feed = [&]() -> Task<void> {
    for (int i = 0; i < kRecords; i++) {
      FX m = big;
      // Suspends while the queue has no room, so queued counts only the records that were
      // accepted.
      co_await tr->HandleFX(std::move(m));
      queued++;
    }
  };
  // Runs beside the test. The lambda and its captures stay valid because the last loop waits for
  // all 20 records.
  Spawn(ex, feed(), "feed");
  // Everything the executor had to do before this point has run: the feeder is waiting for room.
  RunSync(ex, []() -> Task<void> { co_return; }());
  int held = queued.load();
  // 20 records need at least 20 MiB against a budget of 4 MiB. A queue without a limit would take
  // them all and fail both checks.
  EXPECT_LE(size_t(held) * RecordCost(big), kBudget + RecordCost(big)) << held << " records queued";
  EXPECT_LT(held, kRecords);
  // Unblocks the worker, whose progress through the queue makes room for the feeder.
  release.set_value();
  while (queued.load() < kRecords) {
    ASSERT_LT(Clock::now(), until) << "the feeder never finished";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lets the worker finish before the locals used by the progress hook go away.
  RunSync(ex, tr->Drain());
  // The ends for an unknown file did not abort the job.
  EXPECT_TRUE(tr->receiver().HasJob("b1"));
}

}  // namespace
}  // namespace corvane::files
