// The in-memory MsgConn pair: order, types, back-pressure, deadlines, Close and cancellation.
#include "proto/mem_conn.h"

#include <gtest/gtest.h>

#include "proto_test_util.h"

namespace corvane::testing {
namespace {

using MemConnTest = ProtoTest;

// Reads up to n messages and stops at the first failed read, so a short result means the
// connection failed and callers check the size before indexing. With no deadline set, it waits for
// as long as fewer than n messages have arrived and the connection stays open. The shared_ptr is
// taken by value so that the coroutine keeps the connection alive across its waits.
Task<std::vector<Message>> readN(std::shared_ptr<MsgConn> c, int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; i++) {
    auto r = co_await c->ReadMessage();
    if (!r.has_value()) break;
    out.push_back(std::move(*r));
  }
  co_return out;
}

TEST_F(MemConnTest, DeliversInOrderWithTypesBothWays) {
  auto [a, b] = NewMemConnPair(ex());
  // The connections are passed as parameters and not captured: parameters are moved into the
  // coroutine's frame, while captures stay in the lambda object, which may be gone when the
  // coroutine resumes. The other bodies follow the same pattern.
  auto body = [](std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<std::vector<Message>> {
    EXPECT_TRUE((co_await a->WriteText("one")).has_value());
    const Bytes three = {1, 2, 3}, none;
    EXPECT_TRUE((co_await a->WriteMessage(MsgType::kBinary, three)).has_value());
    EXPECT_TRUE((co_await a->WriteMessage(MsgType::kBinary, none)).has_value());
    EXPECT_TRUE((co_await b->WriteText("back")).has_value());
    // All four writes finish before the first read, so the default queue must hold at least three
    // unread messages in one direction, or this body would wait on itself.
    auto fromA = co_await readN(b, 3);
    auto fromB = co_await readN(a, 1);
    // One list for both directions: indexes 0 to 2 came from a, index 3 from b.
    fromA.insert(fromA.end(), fromB.begin(), fromB.end());
    co_return fromA;
  };
  auto got = Run(body(a, b));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, MsgType::kText);
  EXPECT_EQ(AsText(got[0].data), "one");
  EXPECT_EQ(got[1].type, MsgType::kBinary);
  EXPECT_EQ(got[1].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(got[2].type, MsgType::kBinary);
  // An empty message is delivered as a message and is not taken for the end of the stream.
  EXPECT_TRUE(got[2].data.empty());
  EXPECT_EQ(AsText(got[3].data), "back");
}

TEST_F(MemConnTest, ReadDeadlineFiresAndCanBeMovedWhileWaiting) {
  auto [a, b] = NewMemConnPair(ex());
  auto body = [](Executor ex, std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<void> {
    // A passed deadline fails the read.
    b->SetReadDeadline(Clock::now() + 30ms);
    auto t0 = Clock::now();
    auto r = co_await b->ReadMessage();
    EXPECT_FALSE(r.has_value());
    // EXPECT does not stop the body, so the error is read only behind this check. ASSERT cannot be
    // used here, since it expands to a plain return, which a coroutine does not allow.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
    }
    EXPECT_GE(Clock::now() - t0, 30ms);

    // A message that has already arrived is returned even after the deadline passed.
    co_await a->WriteText("queued");
    // The deadline is already a second in the past when the read starts, so only the queued
    // message can make it succeed.
    b->SetReadDeadline(Clock::now() - 1s);
    r = co_await b->ReadMessage();
    EXPECT_TRUE(r.has_value());

    // Clearing the deadline while a read waits lets it wait for the message; setting a near one while
    // it waits ends it.
    b->SetReadDeadline(Clock::now() + 20ms);
    auto clearer = [](std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<void> {
      b->SetReadDeadline(std::nullopt);
      // The sleep outlasts the 20ms deadline. If clearing did not reach the read already waiting,
      // that read would end before "late" is written.
      co_await SleepFor(60ms);
      co_await a->WriteText("late");
    };
    Spawn(ex, clearer(a, b));
    r = co_await b->ReadMessage();
    EXPECT_TRUE(r.has_value());
    if (r.has_value()) {
      EXPECT_EQ(AsText(r->data), "late");
    }

    auto shortener = [](std::shared_ptr<MsgConn> b) -> Task<void> {
      co_await SleepFor(10ms);
      // The read began with no deadline, so this call has to wake it and give it one, about 20ms
      // after the start in total. Otherwise the read would wait until Run gives up.
      b->SetReadDeadline(Clock::now() + 10ms);
    };
    b->SetReadDeadline(std::nullopt);
    Spawn(ex, shortener(b));
    r = co_await b->ReadMessage();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
    }
  };
  RunVoid(body(ex(), a, b));
}

TEST_F(MemConnTest, FullQueueBlocksWriterUntilReadOrDeadline) {
  auto [a, b] = NewMemConnPair(ex(), MemConnOptions{.capacity = 2});
  auto body = [](Executor ex, std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<void> {
    EXPECT_TRUE((co_await a->WriteText("1")).has_value());
    EXPECT_TRUE((co_await a->WriteText("2")).has_value());
    a->SetWriteDeadline(Clock::now() + 30ms);
    // "1" and "2" fill the queue of two and nobody reads, so this write can only wait for its
    // deadline.
    auto st = co_await a->WriteText("3");
    EXPECT_FALSE(st.has_value());
    if (!st.has_value()) {
      EXPECT_EQ(st.error().code(), ErrCode::kDeadlineExceeded);
    }

    // A reader taking one message makes room for a waiting writer.
    a->SetWriteDeadline(std::nullopt);
    auto reader = [](std::shared_ptr<MsgConn> b) -> Task<void> {
      co_await SleepFor(20ms);
      (void)co_await b->ReadMessage();
    };
    Spawn(ex, reader(b));
    // Waits until the reader takes "1" after 20ms, then goes in behind "2".
    st = co_await a->WriteText("3");
    EXPECT_TRUE(st.has_value());
    // Finding "2" and then "3" shows that the freed slot went to the waiting writer and that order
    // was kept.
    auto rest = co_await readN(b, 2);
    EXPECT_EQ(rest.size(), 2u);
    if (rest.size() == 2) {
      EXPECT_EQ(AsText(rest[0].data), "2");
      EXPECT_EQ(AsText(rest[1].data), "3");
    }
  };
  RunVoid(body(ex(), a, b));
}

TEST_F(MemConnTest, CloseWakesPendingAndFailsLaterOperations) {
  auto [a, b] = NewMemConnPair(ex());
  auto body = [](Executor ex, std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<void> {
    co_await a->WriteText("before close");
    // b's pending read (started after the queued message is taken) wakes when b itself is closed.
    auto first = co_await b->ReadMessage();
    EXPECT_TRUE(first.has_value());
    auto closer = [](std::shared_ptr<MsgConn> c) -> Task<void> {
      co_await SleepFor(20ms);
      c->Close();
    };
    Spawn(ex, closer(b));
    // The queue is empty by now, so this read is really waiting when the closer runs 20ms later.
    auto r = co_await b->ReadMessage();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kClosed);
    }
    // Later operations on both ends fail with kClosed; Close again is harmless.
    b->Close();
    EXPECT_EQ((co_await b->WriteText("x")).error().code(), ErrCode::kClosed);
    EXPECT_EQ((co_await a->WriteText("x")).error().code(), ErrCode::kClosed);
    // a never called Close itself: closing b ends both directions, and nothing is queued for a to
    // read first.
    EXPECT_EQ((co_await a->ReadMessage()).error().code(), ErrCode::kClosed);
  };
  RunVoid(body(ex(), a, b));
}

TEST_F(MemConnTest, PeerReadsWhatWasQueuedBeforeClose) {
  auto [a, b] = NewMemConnPair(ex());
  auto body = [](std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<void> {
    co_await a->WriteText("last words");
    // Closing comes before any read, so the message has to outlive the end that sent it. The next
    // read then finds the queue empty and reports kClosed.
    a->Close();
    auto r = co_await b->ReadMessage();
    EXPECT_TRUE(r.has_value());
    if (r.has_value()) {
      EXPECT_EQ(AsText(r->data), "last words");
    }
    r = co_await b->ReadMessage();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kClosed);
    }
  };
  RunVoid(body(a, b));
}

TEST_F(MemConnTest, CancelledReadLeavesTheMessageForTheNextRead) {
  auto [a, b] = NewMemConnPair(ex());
  auto body = [](std::shared_ptr<MsgConn> a, std::shared_ptr<MsgConn> b) -> Task<void> {
    // The race's timer wins; the read is cancelled and must not swallow a message.
    auto r = co_await WithDeadline<Message>(20ms, b->ReadMessage());
    EXPECT_FALSE(r.has_value());
    co_await a->WriteText("kept");
    // If the cancelled read were still registered as a waiter, it would take "kept" and this read
    // would wait with nothing left to arrive.
    auto next = co_await b->ReadMessage();
    EXPECT_TRUE(next.has_value());
    if (next.has_value()) {
      EXPECT_EQ(AsText(next->data), "kept");
    }
  };
  RunVoid(body(a, b));
}

}  // namespace
}  // namespace corvane::testing
