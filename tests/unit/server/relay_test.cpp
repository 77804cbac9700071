#include "server/relay.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_conn.h"

namespace corvane::rendezvous {
namespace {

using testing::FakeConn;
using testing::FakePair;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(viewer, viewerSide) = FakePair(io.get_executor());
    std::tie(hostSide, host) = FakePair(io.get_executor());
    tap.onBytes = [this](size_t n) { bytes += n; };
    tap.onBadCode = [this] { badCodes++; };
    tap.onHandshakeDone = [this] { handshakeDone++; };
    tap.onHandshakePassed = [this] { handshakePassed++; };
    tap.onEnd = [this](bool v) { viewerEnded = v; };
  }

  void startRelay() {
    asio::co_spawn(io, RunRelay(viewerSide, hostSide, tap), [this](std::exception_ptr e, std::string why) {
      ASSERT_FALSE(e);
      ended = true;
      relayWhy = std::move(why);
    });
  }

  // Runs everything that can run; the fakes never wait on real time.
  void settle() {
    io.restart();  // poll() leaves the context stopped once it runs out of work
    while (io.poll() > 0) {
    }
  }

  // Writes messages as whole pieces, counting how many were taken.
  void writeAll(std::shared_ptr<FakeConn> c, std::vector<Message> msgs, int* written) {
    asio::co_spawn(io, [](std::shared_ptr<FakeConn> c, std::vector<Message> msgs, int* written) -> Task<void> {
      for (auto& m : msgs) {
        auto s = co_await c->WriteSome(m.type == MsgType::kText, true, m.data);
        if (!s.has_value()) co_return;
        ++*written;
      }
    }(c, std::move(msgs), written), asio::detached);
  }

  void readN(std::shared_ptr<FakeConn> c, size_t n, std::vector<Message>* out) {
    asio::co_spawn(io, [](std::shared_ptr<FakeConn> c, size_t n, std::vector<Message>* out) -> Task<void> {
      while (out->size() < n) {
        auto m = co_await c->ReadMessage();
        if (!m.has_value()) co_return;
        out->push_back(std::move(*m));
      }
    }(c, n, out), asio::detached);
  }

  asio::io_context io;
  std::shared_ptr<FakeConn> viewer, viewerSide, hostSide, host;
  RelayTap tap;
  size_t bytes = 0;
  int badCodes = 0;
  int handshakeDone = 0;
  int handshakePassed = 0;
  std::optional<bool> viewerEnded;
  bool ended = false;
  std::string relayWhy;
};

TEST_F(RelayTest, MessagesArriveUnchangedAndInOrderBothWays) {
  startRelay();
  // Sizes around the relay's small and large buffers, an empty message, text and binary mixed.
  std::vector<Message> toHost = {{MsgType::kText, ToBytes(R"({"t":"hs2"})")},
                                 {MsgType::kBinary, pattern(0, 1)},
                                 {MsgType::kBinary, pattern(8 * 1024, 2)},
                                 {MsgType::kBinary, pattern(8 * 1024 + 1, 3)},
                                 {MsgType::kText, Bytes(300 * 1024, 'x')},
                                 {MsgType::kBinary, pattern(1 << 20, 4)}};
  std::vector<Message> toViewer = {{MsgType::kBinary, pattern(1 << 20, 5)},
                                   {MsgType::kText, ToBytes("{}")},
                                   {MsgType::kBinary, pattern(256 * 1024 + 7, 6)}};
  int sentUp = 0, sentDown = 0;
  std::vector<Message> gotUp, gotDown;
  readN(host, toHost.size(), &gotUp);
  readN(viewer, toViewer.size(), &gotDown);
  writeAll(viewer, toHost, &sentUp);
  writeAll(host, toViewer, &sentDown);
  settle();

  ASSERT_EQ(gotUp.size(), toHost.size());
  ASSERT_EQ(gotDown.size(), toViewer.size());
  size_t total = 0;
  for (size_t i = 0; i < toHost.size(); i++) {
    EXPECT_EQ(gotUp[i].type, toHost[i].type) << i;
    EXPECT_EQ(gotUp[i].data, toHost[i].data) << i;
    total += toHost[i].data.size();
  }
  for (size_t i = 0; i < toViewer.size(); i++) {
    EXPECT_EQ(gotDown[i].type, toViewer[i].type) << i;
    EXPECT_EQ(gotDown[i].data, toViewer[i].data) << i;
    total += toViewer[i].data.size();
  }
  EXPECT_EQ(bytes, total);
  EXPECT_FALSE(ended);
}

TEST_F(RelayTest, AReaderThatStopsStallsTheWriterInsteadOfFillingMemory) {
  startRelay();
  constexpr int kCount = 64;
  std::vector<Message> msgs;
  for (int i = 0; i < kCount; i++) msgs.push_back({MsgType::kBinary, pattern(64 * 1024, static_cast<uint8_t>(i))});
  int written = 0;
  writeAll(viewer, msgs, &written);
  settle();

  // The host reads nothing: the relay may hold what fits in the two pipes plus one message in hand.
  EXPECT_LT(written, kCount);
  EXPECT_LE(written, 4 + 4 + 2);

  std::vector<Message> got;
  readN(host, kCount, &got);
  settle();
  EXPECT_EQ(written, kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) EXPECT_EQ(got[i].data, msgs[i].data) << i;
}

TEST_F(RelayTest, EitherSideClosingClosesTheOtherWithItsCode) {
  struct Case {
    bool viewerCloses;
    uint16_t code;
    uint16_t seenByOther;
  } cases[] = {
      {true, 1000, 1000},
      {false, 4001, 4001},
      {false, 1009, 1009},
      {true, 0, 1001},     // no close code (connection lost): "going away"
      {true, 1006, 1001},  // a code that must never be sent on the wire
  };
  for (const auto& c : cases) {
    SetUp();
    ended = false;
    startRelay();
    settle();
    auto closer = c.viewerCloses ? viewer : host;
    auto other = c.viewerCloses ? host : viewer;
    closer->Close(c.code);
    std::vector<Message> got;
    readN(other, 1, &got);
    settle();
    EXPECT_TRUE(ended) << c.code;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(other->PeerCloseCode(), c.seenByOther) << c.code;
    EXPECT_NE(relayWhy.find(c.viewerCloses ? "viewer" : "host"), std::string::npos) << relayWhy;
  }
}

TEST_F(RelayTest, CountsOnlyTheHostsWrongCodeReplies) {
  startRelay();
  const std::string refusal = R"({"t":"hs3","err":"@conn.badCode"})";
  int upSent = 0, downSent = 0;
  writeAll(viewer, {{MsgType::kText, ToBytes(refusal)}}, &upSent);                   // from the viewer: ignored
  writeAll(host, {{MsgType::kBinary, ToBytes(refusal)},                              // binary: ignored
                  {MsgType::kText, ToBytes(R"({"t":"hs3","ok":true,"proof":"x"})")},  // accepted: ignored
                  {MsgType::kText, ToBytes(refusal)}},
           &downSent);
  std::vector<Message> up, down;
  readN(host, 1, &up);
  readN(viewer, 3, &down);
  settle();
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(AsText(down[2].data), refusal);  // still relayed unchanged
  EXPECT_EQ(badCodes, 1);
}

// A host that turns the code down in its second message lets nobody in: the viewer has proved nothing.
TEST_F(RelayTest, ARefusedCodeIsNotAPassedHandshake) {
  startRelay();
  int sent = 0;
  writeAll(host, {{MsgType::kText, ToBytes(R"({"t":"hs1"})")},
                  {MsgType::kText, ToBytes(R"({"t":"hs3","err":"@conn.badCode"})")}},
           &sent);
  std::vector<Message> down;
  readN(viewer, 2, &down);
  settle();
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(badCodes, 1);
  EXPECT_EQ(handshakeDone, 1);
  EXPECT_EQ(handshakePassed, 0);
}

// The hub learns when the handshake is over (the host's second message has passed) and who ended the
// relay, to free a waiting connect's place and to count a viewer that walks away mid-handshake.
TEST_F(RelayTest, TellsWhenTheHandshakeIsOverAndWhoEnded) {
  struct Case {
    const char* name;
    int hostMessages;  // messages the host sends before someone leaves
    bool viewerLeaves; // else the host leaves
    int wantDone;      // onHandshakeDone calls by the time the relay ends (repeats are allowed)
  } cases[] = {
      {"viewer leaves after hs1", 1, true, 1},
      {"host leaves after hs1", 1, false, 1},
      {"handshake over, then viewer leaves", 2, true, 2},
  };
  for (const auto& c : cases) {
    SetUp();
    handshakeDone = 0;
    handshakePassed = 0;
    viewerEnded.reset();
    ended = false;
    startRelay();
    std::vector<Message> fromHost;
    for (int i = 0; i < c.hostMessages; i++) fromHost.push_back({MsgType::kText, ToBytes(R"({"t":"hs"})")});
    int written = 0;
    std::vector<Message> got;
    writeAll(host, fromHost, &written);
    readN(viewer, fromHost.size(), &got);
    settle();
    ASSERT_EQ(got.size(), fromHost.size()) << c.name;
    // Before anyone leaves: done only once the host's second message has passed.
    EXPECT_EQ(handshakeDone, c.hostMessages >= 2 ? 1 : 0) << c.name;
    (c.viewerLeaves ? viewer : host)->Close(kCloseNormal);
    settle();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(handshakeDone, c.wantDone) << c.name;
    // Passed only when the host's second message went through, never for the relay's end.
    EXPECT_EQ(handshakePassed, c.hostMessages >= 2 ? 1 : 0) << c.name;
    ASSERT_TRUE(viewerEnded.has_value()) << c.name;
    EXPECT_EQ(*viewerEnded, c.viewerLeaves) << c.name;
  }
}

}  // namespace
}  // namespace corvane::rendezvous
