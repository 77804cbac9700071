// The sealed channel: wire form and nonces, kinds and payloads, replay, injection and tampering,
// empty messages, concurrent senders, deadlines and Close.
#include "proto/secure.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto_test_util.h"

namespace corvane::testing {
namespace {

// Byte i holds i, and in the key below it holds 0x80 + i, so the two keys differ at every position
// and a mix-up of directions cannot pass unnoticed.
const crypto::Key32 kH2v = [] {
  crypto::Key32 k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i);
  return k;
}();
const crypto::Key32 kV2h = [] {
  crypto::Key32 k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(0x80 + i);
  return k;
}();

// Builds the nonce the channel is expected to use for message n: the counter in big-endian order
// in bytes 4 to 11, with the leading bytes left zero. For n = 258 (0x0102), iv[11] is 2 and iv[10]
// is 1. Counting starts at 0 for each direction. Tests use this to open or seal messages without
// going through Secure.
crypto::AesGcm::Nonce nonceFor(uint64_t n) {
  crypto::AesGcm::Nonce iv{};
  for (int i = 0; i < 8; i++) iv[11 - i] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

// A host channel over one end of a pair; the test holds the other end raw (`wire`) and, where a viewer
// channel is needed, makes one over it. `hostEnd` stays reachable so the test can write "from the
// host" without sealing.
class SecureTest : public ProtoTest {
 protected:
  void SetUp() override {
    // The queue is deep enough for a test to send everything before anyone reads. The largest case
    // queues 480 messages.
    auto [h, v] = NewMemConnPair(ex(), MemConnOptions{.capacity = 1024});
    hostEnd_ = h;
    wire_ = v;
    // The first key seals what this channel sends and the second opens what it receives, so the
    // viewer below passes them the other way round.
    host_ = *Secure::Create(ex(), hostEnd_, kH2v, kV2h);
  }
  // A new viewer expects counter 0, so it can follow the host only from the host's first message.
  // It reads from the same end as wire_, and each message goes to one reader: a test that takes
  // bytes off wire_ itself must do so before the viewer receives.
  std::shared_ptr<Secure> makeViewer() { return *Secure::Create(ex(), wire_, kV2h, kH2v); }

  // hostEnd_ is the connection under host_. What a test writes to it reaches the viewer unsealed
  // and without using up one of the host's counters.
  std::shared_ptr<MsgConn> hostEnd_, wire_;
  std::shared_ptr<Secure> host_;
};

TEST_F(SecureTest, WireUnitIsGcmOfKindAndPayloadUnderCountingNonces) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<MsgConn> wire) -> Task<std::vector<Message>> {
    // Three payload sizes, 2, 0 and 1000 bytes, so the fixed overhead can be told apart from
    // anything that grows with the length.
    const Bytes tile = {0xaa, 0xbb}, none, sevens(1000, 7);
    co_await host->Send(kKindTile, tile);
    co_await host->Send(kKindFileData, none);
    co_await host->Send(kKindFrameEnd, sevens);
    std::vector<Message> raw;
    for (int i = 0; i < 3; i++) raw.push_back(*co_await wire->ReadMessage());
    co_return raw;
  };
  auto raw = Run(body(host_, wire_));
  ASSERT_EQ(raw.size(), 3u);
  // The expected plaintexts, in sending order: the kind byte, then the payload. The last starts as
  // 1001 sevens and has its first byte overwritten with the kind, which leaves the 1000 that were
  // sent.
  const Bytes plains[] = {Bytes{kKindTile, 0xaa, 0xbb}, Bytes{kKindFileData}, [] {
                            Bytes b(1001, 7);
                            b[0] = kKindFrameEnd;
                            return b;
                          }()};
  // Opens the bytes with the cipher alone, so a mistake that Secure made alike in sealing and
  // opening would still show.
  auto gcm = crypto::AesGcm::Create(kH2v);
  ASSERT_TRUE(gcm.has_value());
  for (size_t n = 0; n < raw.size(); n++) {
    EXPECT_EQ(raw[n].type, MsgType::kBinary);
    // One byte for the kind and 16 for the GCM tag: the 2-byte tile takes 19 bytes on the wire,
    // the empty payload 17 and the long one 1017.
    EXPECT_EQ(raw[n].data.size(), plains[n].size() + 16) << "17 bytes over the payload";
    Bytes out(raw[n].data.size() - 16);
    // The position on the wire serves as the counter, so this passes only if the nonces run 0, 1,
    // 2 with no gap.
    ASSERT_TRUE(gcm->Open(nonceFor(n), raw[n].data, out.data()).has_value()) << "message " << n;
    EXPECT_EQ(out, plains[n]);
  }
}

TEST_F(SecureTest, CarriesKindsAndPayloadsBothWays) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    // One megabyte of varied bytes, so that a shifted or cut payload does not compare equal as a
    // constant fill might.
    Bytes big(1 << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 31);
    EXPECT_TRUE((co_await host->Send(kKindH264, big)).has_value());
    const Bytes none;
    EXPECT_TRUE((co_await host->Send(kKindFileData, none)).has_value());
    const nlohmann::json ping = {{"t", "ping"}, {"n", 5}};
    EXPECT_TRUE((co_await viewer->SendJSON(ping)).has_value());

    auto m1 = co_await viewer->Recv();
    EXPECT_TRUE(m1.has_value());
    if (m1.has_value()) {
      EXPECT_EQ(m1->kind, kKindH264);
      EXPECT_EQ(m1->payload, big);
    }
    // A kind byte with nothing after it is a message with an empty payload, not an error.
    auto m2 = co_await viewer->Recv();
    EXPECT_TRUE(m2.has_value());
    if (m2.has_value()) {
      EXPECT_EQ(m2->kind, kKindFileData);
      EXPECT_TRUE(m2->payload.empty());
    }
    auto m3 = co_await host->Recv();
    EXPECT_TRUE(m3.has_value());
    if (m3.has_value()) {
      EXPECT_EQ(m3->kind, kKindJSON);
      // A plain nlohmann::json object keeps its keys sorted, so "n" comes before "t" although the
      // value was written the other way round.
      EXPECT_EQ(AsText(m3->payload), R"({"n":5,"t":"ping"})");
    }
  };
  RunVoid(body(host_, makeViewer()));
}

TEST_F(SecureTest, SkipsTextMessagesBetweenSealedOnes) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<MsgConn> hostEnd,
                 std::shared_ptr<Secure> viewer) -> Task<void> {
    co_await host->Send(kKindJSON, crypto::View(R"({"t":"a"})"));
    co_await hostEnd->WriteText(R"({"t":"incoming"})");  // e.g. a relay notice
    co_await hostEnd->WriteText("");
    // This is the host's second sealed message and carries counter 1. It opens only if the two
    // text messages left the viewer's counter alone.
    co_await host->Send(kKindJSON, crypto::View(R"({"t":"b"})"));
    auto a = co_await viewer->Recv();
    auto b = co_await viewer->Recv();
    EXPECT_TRUE(a.has_value() && b.has_value());
    if (a.has_value() && b.has_value()) {
      EXPECT_EQ(AsText(a->payload), R"({"t":"a"})");
      EXPECT_EQ(AsText(b->payload), R"({"t":"b"})");
    }
  };
  RunVoid(body(host_, hostEnd_, makeViewer()));
}

// Sends one sealed message and takes its bytes off the wire.
Task<Bytes> sealOne(std::shared_ptr<Secure> host, std::shared_ptr<MsgConn> wire, std::string text) {
  co_await host->Send(kKindJSON, crypto::View(text));
  // Taking the message here keeps it from the viewer, so the test decides what arrives and how
  // often. The host's counter has still moved on by one.
  auto r = co_await wire->ReadMessage();
  // A failed read gives empty bytes, which then fail to open in the calling test.
  co_return r.has_value() ? r->data : Bytes{};
}

TEST_F(SecureTest, ReplayedMessageFailsTheSecondTime) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<MsgConn> hostEnd, std::shared_ptr<MsgConn> wire,
                 std::shared_ptr<Secure> viewer) -> Task<void> {
    Bytes sealed = co_await sealOne(host, wire, "once");
    co_await WriteBinary(*hostEnd, sealed);
    // The second copy is byte for byte the first, but the viewer now expects counter 1. The nonce
    // no longer matches and the tag check fails, so no list of seen messages is needed to catch a
    // replay.
    co_await WriteBinary(*hostEnd, sealed);
    auto first = co_await viewer->Recv();
    EXPECT_TRUE(first.has_value());
    auto again = co_await viewer->Recv();
    EXPECT_FALSE(again.has_value());
    if (!again.has_value()) {
      EXPECT_EQ(again.error().text(), "@conn.tampered");
      EXPECT_EQ(again.error().code(), ErrCode::kDataLoss);
    }
  };
  RunVoid(body(host_, hostEnd_, wire_, makeViewer()));
}

TEST_F(SecureTest, InjectedMessagesFailWithoutMovingTheCounter) {
  // Bytes that did not come from the sender fail to open; because the receive counter stays put, the
  // sender's next genuine message still opens.
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<MsgConn> hostEnd,
                 std::shared_ptr<Secure> viewer) -> Task<void> {
    std::vector<Bytes> injections;
    // 40 bytes have room for a tag and some ciphertext, 16 are exactly a tag with nothing in front
    // of it, and 5 and 0 are too short to hold a tag. All four must end in the same error.
    injections.push_back(Bytes(40, 0x5a));
    injections.push_back(Bytes(16, 0));
    injections.push_back(Bytes(5, 1));
    injections.push_back(Bytes());
    for (const Bytes& junk : injections) {
      co_await WriteBinary(*hostEnd, junk);
      auto r = co_await viewer->Recv();
      EXPECT_FALSE(r.has_value()) << junk.size() << " injected bytes";
      if (!r.has_value()) {
        EXPECT_EQ(r.error().text(), "@conn.tampered");
      }
    }
    // The host has sent nothing yet, so this is its message 0. It opens because four failures in a
    // row left the viewer still waiting for 0.
    co_await host->Send(kKindJSON, crypto::View("genuine"));
    auto ok = co_await viewer->Recv();
    EXPECT_TRUE(ok.has_value());
    if (ok.has_value()) {
      EXPECT_EQ(AsText(ok->payload), "genuine");
    }
  };
  RunVoid(body(host_, hostEnd_, makeViewer()));
}

TEST_F(SecureTest, TamperedMessageFailsAndSoDoesEveryLaterOne) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<MsgConn> hostEnd, std::shared_ptr<MsgConn> wire,
                 std::shared_ptr<Secure> viewer) -> Task<void> {
    Bytes sealed = co_await sealOne(host, wire, "changed in transit");
    // One flipped bit is enough for the GCM tag to reject the whole message.
    sealed[3] ^= 0x20;
    co_await WriteBinary(*hostEnd, sealed);
    auto r = co_await viewer->Recv();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().text(), "@conn.tampered");
    }
    // The sender has moved on to counter 1, the receiver is still at 0.
    co_await host->Send(kKindJSON, crypto::View("next"));
    // Unlike an injected message, the damaged one stood in for a genuine one. The viewer goes on
    // expecting counter 0, which the host will not use again, so the channel cannot recover.
    r = co_await viewer->Recv();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().text(), "@conn.tampered");
    }
  };
  RunVoid(body(host_, hostEnd_, wire_, makeViewer()));
}

TEST_F(SecureTest, EmptyPlaintextIsAnErrorThatConsumesItsCounter) {
  auto body = [](std::shared_ptr<MsgConn> hostEnd, std::shared_ptr<Secure> viewer) -> Task<void> {
    // The messages are sealed by hand because Send puts a kind byte in front of every payload and
    // so cannot produce an empty plaintext.
    auto gcm = crypto::AesGcm::Create(kH2v);
    // An empty plaintext seals to the 16-byte tag alone; the next message has three bytes of
    // plaintext in front of its tag.
    Bytes empty(16), next(16 + 3);
    Bytes plain = {kKindJSON, 'o', 'k'};
    (void)gcm->Seal(nonceFor(0), {}, {}, empty.data());
    (void)gcm->Seal(nonceFor(1), plain, {}, next.data());
    co_await WriteBinary(*hostEnd, empty);
    co_await WriteBinary(*hostEnd, next);
    auto r = co_await viewer->Recv();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      // The error differs from "@conn.tampered" because the tag was right: the sender held the
      // key, and only the content is unusable.
      EXPECT_EQ(r.error().text(), "empty message");
    }
    // This message was sealed under nonce 1, so it opens only if the empty one moved the counter
    // on from 0.
    r = co_await viewer->Recv();
    EXPECT_TRUE(r.has_value()) << "the empty message was authentic, so its counter is used up";
    if (r.has_value()) {
      EXPECT_EQ(AsText(r->payload), "ok");
    }
  };
  RunVoid(body(hostEnd_, makeViewer()));
}

TEST(SecureKeys, SwappedKeysFailTheFirstMessage) {
  asio::io_context io;
  auto [h, v] = NewMemConnPair(io.get_executor());
  // The host seals with v2h, as a viewer would.
  auto host = *Secure::Create(io.get_executor(), h, kV2h, kH2v);
  // Both channels get the keys in the same order, so the host seals with kV2h while the viewer
  // opens with kH2v.
  auto viewer = *Secure::Create(io.get_executor(), v, kV2h, kH2v);
  // The outer optional tells whether the body got as far as storing a result, the inner Result
  // whether the receive succeeded.
  std::optional<Result<SecureMessage>> got;
  // Capturing by reference works here because both the lambda and got outlive run_for below, which
  // is the only place where the coroutine runs.
  auto body = [&](std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    const nlohmann::json hello = {{"t", "hello"}};
    co_await host->SendJSON(hello);
    got = co_await viewer->Recv();
  };
  asio::co_spawn(io, body(host, viewer), asio::detached);
  // Returns as soon as no work is left, so the five seconds are only a limit for a receive that
  // never ends.
  io.run_for(5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().text(), "@conn.tampered");
}

TEST_F(SecureTest, ConcurrentSendersKeepCounterAndWireOrderTogether) {
  // 480 messages in all, fewer than the queue holds, so no sender has to wait for the receiver to
  // make room.
  constexpr int kTasks = 8, kEach = 60;
  auto sender = [](std::shared_ptr<Secure> s, int task) -> Task<void> {
    for (int i = 0; i < kEach; i++) {
      // Varying sizes so that seals take different times; the yields let the tasks interleave.
      Bytes payload(1 + (task * 977 + i * 131) % 5000, static_cast<uint8_t>(task));
      // The first byte carries the sequence number and the last the task number. Only task 0's
      // message 0 has a length of 1, where one byte serves as both, and there both are 0.
      payload[0] = static_cast<uint8_t>(i);
      EXPECT_TRUE((co_await s->Send(kKindFileData, payload)).has_value());
      // Going back through the executor after each message gives the other senders a turn.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto receiver = [](std::shared_ptr<Secure> s) -> Task<std::vector<SecureMessage>> {
    std::vector<SecureMessage> got;
    for (int i = 0; i < kTasks * kEach; i++) {
      auto r = co_await s->Recv();
      // If a message reached the wire out of counter order, it would fail to open here. That is
      // how this test sees a counter taken in one order and a write made in another.
      if (!r.has_value()) {
        ADD_FAILURE() << "message " << i << ": " << r.error().text();
        // After one failure the counters no longer agree, so further receives would only repeat it
        // or wait.
        break;
      }
      got.push_back(std::move(*r));
    }
    co_return got;
  };
  // The senders make progress only while Run drives io_, so they and the receiver share one thread
  // and switch where they suspend.
  for (int t = 0; t < kTasks; t++) Spawn(ex(), sender(host_, t), "sender");
  auto got = Run(receiver(makeViewer()));
  ASSERT_EQ(got.size(), size_t(kTasks * kEach));
  std::vector<int> next(kTasks, 0);
  bool interleaved = false;
  int last = -1;
  for (const auto& m : got) {
    int task = m.payload.back();
    // ASSERT, because task is used as an index into next just below.
    ASSERT_LT(task, kTasks);
    // Order is checked per sender only: each task's messages must arrive as 0, 1, 2 and so on,
    // while the mix between tasks is free.
    EXPECT_EQ(m.payload[0], next[task]) << "task " << task << " out of order";
    next[task]++;
    // One change of sender between neighbouring messages is enough to count as overlap.
    if (last != -1 && last != task) interleaved = true;
    last = task;
  }
  EXPECT_TRUE(interleaved) << "the senders never overlapped, so the test proved nothing";
}

TEST_F(SecureTest, SendHasAWriteDeadlineAndItsCounterMovesOnFailure) {
  // A stuck peer: nothing reads, the connection's queue is full.
  auto [h, v] = NewMemConnPair(ex(), MemConnOptions{.capacity = 1});
  // The last argument is the time a Send may spend on its write, cut to 50ms to keep the test
  // short.
  auto host = *Secure::Create(ex(), h, kH2v, kV2h, 50ms);
  auto viewer = *Secure::Create(ex(), v, kV2h, kH2v);
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    EXPECT_TRUE((co_await host->Send(kKindJSON, crypto::View("fits"))).has_value());
    auto t0 = Clock::now();
    // "fits" occupies the only slot, so this write can end only at the deadline.
    auto st = co_await host->Send(kKindJSON, crypto::View("stuck"));
    EXPECT_FALSE(st.has_value());
    if (!st.has_value()) {
      EXPECT_EQ(st.error().code(), ErrCode::kDeadlineExceeded);
    }
    EXPECT_GE(Clock::now() - t0, 50ms);
    // The peer wakes up: the first message opens, but the sender's counter has moved past the lost one.
    EXPECT_TRUE((co_await viewer->Recv()).has_value());
    // Receiving "fits" freed the slot, so this send succeeds. It goes out under counter 2, as
    // "stuck" used up 1, while the viewer expects 1. Reusing 1 would seal two different plaintexts
    // under one GCM nonce, which breaks the cipher's protection, so losing the channel is the
    // price of a failed write.
    EXPECT_TRUE((co_await host->Send(kKindJSON, crypto::View("after"))).has_value());
    auto r = co_await viewer->Recv();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().text(), "@conn.tampered");
    }
  };
  RunVoid(body(host, viewer));
}

TEST_F(SecureTest, SendJSONRefusesWhatCannotBeEncodedWithoutSending) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write this value out.
    // SendJSON has to return that as a failed status and not let an exception escape.
    const nlohmann::json bad = {{"t", "chat"}, {"text", "bad \xff utf-8"}};
    const nlohmann::json fine = {{"t", "chat"}, {"text", "fine"}};
    auto st = co_await host->SendJSON(bad);
    EXPECT_FALSE(st.has_value());
    // Nothing was sealed: the next message uses counter 0 and opens.
    co_await host->SendJSON(fine);
    // Had the refused value used up counter 0, "fine" would have gone out under 1 and failed to
    // open.
    auto r = co_await viewer->Recv();
    EXPECT_TRUE(r.has_value());
    if (r.has_value()) {
      EXPECT_EQ(AsText(r->payload), R"({"t":"chat","text":"fine"})");
    }
  };
  RunVoid(body(host_, makeViewer()));
}

TEST_F(SecureTest, SendJSONKeepsAnOrderedValuesKeysAndRefusesBadTextAlike) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    // ordered_json keeps keys in the order they were added; a plain json value would put "hidden"
    // first and "t" last.
    nlohmann::ordered_json bad;
    bad["t"] = "guard";
    // 0xc3 opens a two-byte UTF-8 sequence, but a space follows it, so the text is malformed in
    // another way than with 0xff.
    bad["reason"] = "bad \xc3 utf-8";
    auto st = co_await host->SendJSON(bad);
    EXPECT_FALSE(st.has_value());
    if (!st.has_value()) {
      EXPECT_TRUE(st.error().is(ErrCode::kInvalidArgument));
    }
    nlohmann::ordered_json fine;
    fine["t"] = "guard";
    fine["hidden"] = true;
    // The empty string has to appear in the output: unlike the handshake encoder, SendJSON drops
    // no empty members.
    fine["reason"] = "";
    EXPECT_TRUE((co_await host->SendJSON(fine)).has_value());
    auto r = co_await viewer->Recv();
    EXPECT_TRUE(r.has_value());
    if (r.has_value()) {
      EXPECT_EQ(r->kind, kKindJSON);
      EXPECT_EQ(AsText(r->payload), R"({"t":"guard","hidden":true,"reason":""})");
    }
  };
  RunVoid(body(host_, makeViewer()));
}

// RecvPlain hands out the opened message whole, kind byte first, and shares the receive counter with
// Recv: the two can be mixed on one channel.
TEST_F(SecureTest, RecvPlainGivesKindAndPayloadInOneBuffer) {
  auto body = [](std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
    const Bytes none;
    const Bytes tile = {1, 2, 3};
    EXPECT_TRUE((co_await host->Send(kKindH264, big)).has_value());
    EXPECT_TRUE((co_await host->Send(kKindFrameEnd, none)).has_value());
    EXPECT_TRUE((co_await host->Send(kKindTile, tile)).has_value());
    EXPECT_TRUE((co_await host->Send(kKindJSON, crypto::View("{}"))).has_value());

    auto a = co_await viewer->RecvPlain();
    EXPECT_TRUE(a.has_value());
    if (a.has_value()) {
      // The braces make a vector with one element, the kind byte. With the payload appended, the
      // expected buffer is 300001 bytes long.
      Bytes want{kKindH264};
      want.insert(want.end(), big.begin(), big.end());
      EXPECT_EQ(*a, want);
    }
    auto b = co_await viewer->RecvPlain();
    EXPECT_TRUE(b.has_value());
    if (b.has_value()) {
      // An empty payload still gives a buffer of one byte, so the kind can be read from any
      // message that was opened.
      EXPECT_EQ(*b, Bytes{kKindFrameEnd});
    }
    // Two RecvPlain calls have used counters 0 and 1, so Recv must go on at 2, and the RecvPlain
    // after it at 3.
    auto c = co_await viewer->Recv();
    EXPECT_TRUE(c.has_value());
    if (c.has_value()) {
      EXPECT_EQ(c->kind, kKindTile);
      EXPECT_EQ(c->payload, tile);
    }
    auto d = co_await viewer->RecvPlain();
    EXPECT_TRUE(d.has_value());
    if (d.has_value()) {
      EXPECT_EQ(*d, (Bytes{kKindJSON, '{', '}'}));
    }
  };
  RunVoid(body(host_, makeViewer()));
}

TEST_F(SecureTest, CloseEndsAPendingReceiveAndReadErrorsPassThrough) {
  auto viewer = makeViewer();
  auto body = [](Executor ex, std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) -> Task<void> {
    auto closer = [](std::shared_ptr<Secure> s) -> Task<void> {
      co_await SleepFor(20ms);
      EXPECT_TRUE(s->Close().has_value());
    };
    Spawn(ex, closer(viewer));
    // Nothing has been sent, so this is waiting when the closer runs. The error must stay kClosed,
    // so that a caller can tell a closed connection from a message that failed to open.
    auto r = co_await viewer->Recv();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kClosed);
    }
    // The host's side sees the connection gone.
    auto h = co_await host->Recv();
    EXPECT_FALSE(h.has_value());
    if (!h.has_value()) {
      EXPECT_EQ(h.error().code(), ErrCode::kClosed);
    }
    // The connection is gone for both ends, so sending fails too, although the host never called
    // Close.
    EXPECT_FALSE((co_await host->Send(kKindJSON, crypto::View("x"))).has_value());
  };
  RunVoid(body(ex(), host_, viewer));
}

TEST_F(SecureTest, ReadDeadlineSetThroughConnApplies) {
  auto viewer = makeViewer();
  auto body = [](std::shared_ptr<Secure> viewer) -> Task<void> {
    // The deadline is set on the connection underneath, and Recv passes its kDeadlineExceeded on
    // unchanged. With no message coming, nothing else would end this receive.
    viewer->Conn().SetReadDeadline(Clock::now() + 30ms);
    auto r = co_await viewer->Recv();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
    }
  };
  RunVoid(body(viewer));
}

}  // namespace
}  // namespace corvane::testing
