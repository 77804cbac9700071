// Incoming connects passed between nodes through Redis pub/sub, against a real redis-server.
#include "server/node_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/async.h"
#include "server/redis.h"
#include "server/session_forward.h"
#include "tests/unit/server/redis_fixture.h"

namespace corvane::rendezvous {
namespace {

using testing::eventually;

using std::chrono::milliseconds;

// Two nodes, a and b, each with a command connection and a subscriber. b's hosts answer as told.
class NodeBusTest : public ::testing::Test {
 protected:
  // How long a sender waits for the other node's answer. The slow host below takes 600 ms, so it
  // must stay well under that for the deadline case to work.
  static constexpr auto kAckWait = milliseconds(300);

  // Order matters: redis-server must be up first, then the clients are created, the buses are
  // built on them and the handler is set, and only then do the clients start. That way no message
  // can arrive before b has a handler.
  void SetUp() override {
    ASSERT_TRUE(redis_.Start());
    run([this]() -> Task<void> {
      for (auto* c : {&cmdA_, &subA_, &cmdB_, &subB_}) {
        RedisClient::Options o;
        o.target = *ParseRedisUrl(redis_.url());
        o.retry = milliseconds(50);
        o.commandTimeout = milliseconds(500);
        *c = std::make_unique<RedisClient>(io_.executor(), o);
      }
      // Each bus gets a separate client for commands and for its subscription, as a Redis
      // connection in subscriber mode accepts few other commands.
      busA_ = std::make_unique<NodeBus>(io_.executor(), *cmdA_, *subA_, "a", kAckWait);
      busB_ = std::make_unique<NodeBus>(io_.executor(), *cmdB_, *subB_, "b", kAckWait);
      // Stands in for b's hosts: it records the message, waits hostDelay_ if one is set, and
      // returns hostThere_, which decides the answer a receives. The message is recorded before
      // the wait, so seen_ also holds connects whose answer came too late.
      busB_->onIncoming = [this](NodeBus::Incoming in) -> Task<bool> {
        seen_.push_back(in);
        if (hostDelay_.count() > 0) {
          asio::steady_timer t(io_.executor(), hostDelay_);
          co_await t.async_wait(kUseAwaitable);
        }
        co_return hostThere_;
      };
      for (auto* c : {&cmdA_, &subA_, &cmdB_, &subB_}) (*c)->Start();
      co_return;
    }());
    // Redis pub/sub does not keep messages for later subscribers, so a send made before b has
    // subscribed would be lost.
    ASSERT_TRUE(subscribed());
  }
  void TearDown() override {
    // Taken down on the io thread, where these objects do their work, and in reverse order: the
    // buses were built on references to the clients, so they go first. The io thread stops last
    // because this coroutine still needs it.
    run([this]() -> Task<void> {
      busA_.reset();
      busB_.reset();
      for (auto* c : {&cmdA_, &subA_, &cmdB_, &subB_}) c->reset();
      co_return;
    }());
    io_.Stop();
  }

  template <typename T>
  T run(Task<T> t) {
    // Blocks the test's thread until the coroutine has finished on the io thread, then hands back
    // its result.
    return RunSync(io_.executor(), std::move(t));
  }
  bool subscribed() {
    return eventually([this] {
      // The connection states are read on the io thread, once per poll. Both nodes must be
      // subscribed, because a needs its own channel to hear the answers.
      return run([this]() -> Task<bool> {
        co_return cmdA_->Connected() && cmdB_->Connected() && subA_->Subscribed() && subB_->Subscribed();
      }());
    });
  }
  Status send(const std::string& node, NodeBus::Incoming in) { return run(busA_->SendIncoming(node, std::move(in))); }

  IoThread io_;
  testing::RedisProcess redis_;
  std::unique_ptr<RedisClient> cmdA_, subA_, cmdB_, subB_;
  std::unique_ptr<NodeBus> busA_, busB_;
  std::vector<NodeBus::Incoming> seen_;  // on the io thread; read once the sends are over
  bool hostThere_ = true;
  Duration hostDelay_{};
};

TEST_F(NodeBusTest, AnIncomingConnectReachesTheHostsNodeAndIsAcknowledged) {
  auto ok = send("b", {"00ff", "123456789", "192.0.2.1"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The handler reads hostThere_ on the io thread, so it is changed there too, which avoids a data
  // race.
  run([this]() -> Task<void> {
    hostThere_ = false;
    co_return;
  }());
  auto gone = send("b", {"0100", "123456780", "2001:db8::1"});
  ASSERT_FALSE(gone.has_value());
  // A host that is not there is still an answer: the send fails with kNotFound, yet unanswered()
  // stays 0 below and both sends count as received by b.
  EXPECT_EQ(gone.error().code(), ErrCode::kNotFound);

  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].sid, "00ff");
  EXPECT_EQ(seen_[0].code, "123456789");
  EXPECT_EQ(seen_[0].from, "192.0.2.1");
  EXPECT_EQ(seen_[1].from, "2001:db8::1");
  EXPECT_EQ(busA_->sent(), 2u);
  EXPECT_EQ(busA_->unanswered(), 0u);
  EXPECT_EQ(busB_->received(), 2u);
}

TEST_F(NodeBusTest, NoAnswerIsAFailureWithinTheDeadline) {
  struct Case {
    const char* name;
    const char* node;
    Duration hostDelay;
    ErrCode want;
  };
  const Case cases[] = {
      // Nobody subscribes to c's channel: known at once from the publish.
      {"a node that does not listen", "c", {}, ErrCode::kUnavailable},
      // b's host is slower than the deadline (as if the message or its answer were lost).
      {"an answer later than the deadline", "b", milliseconds(600), ErrCode::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    // Sets the delay before the send, on the thread where the handler reads it.
    run([this, &c]() -> Task<void> {
      hostDelay_ = c.hostDelay;
      co_return;
    }());
    auto start = Clock::now();
    auto r = send(c.node, {"0200", "123456789", "192.0.2.2"});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.want) << c.name << ": " << r.error().text();
    // Allows 300 + 400 = 700 ms, leaving room for scheduling on a busy machine.
    EXPECT_LT(took, kAckWait + milliseconds(400)) << c.name;
  }
  // Both failures count as unanswered, including the one known at once because nobody was
  // listening.
  EXPECT_EQ(busA_->unanswered(), 2u);
  // The late answer arrives after its sender gave up and is dropped; the bus still works.
  run([this]() -> Task<void> {
    hostDelay_ = {};
    co_return;
  }());
  auto ok = send("b", {"0300", "123456789", "192.0.2.3"});
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
}

TEST_F(NodeBusTest, FieldsThatWouldBreakTheMessageAreRefused) {
  // A tab inside the sid must be refused by the sender; the empty seen_ shows that nothing reached
  // b.
  auto r = send("b", {"00\tff", "123456789", "192.0.2.1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kInvalidArgument);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(NodeBusTest, SubscriptionsAreMadeAgainWhenRedisReturns) {
  redis_.Stop();
  // Waits until b has noticed the loss. Otherwise the later subscribed() check could pass on the
  // state from before the stop.
  ASSERT_TRUE(eventually([this] { return run([this]() -> Task<bool> { co_return !subB_->Subscribed(); }()); }));
  auto down = send("b", {"0400", "123456789", "192.0.2.4"});
  EXPECT_FALSE(down.has_value());
  // The restarted server uses the same socket path, so the clients can reconnect with the options
  // they already have.
  ASSERT_TRUE(redis_.Start());
  ASSERT_TRUE(subscribed());
  auto back = send("b", {"0401", "123456789", "192.0.2.4"});
  EXPECT_TRUE(back.has_value()) << back.error().text();
}

// A node link's proof: an HMAC under the cluster secret over the sid and a time, good within a window.
TEST(NodeLinkProof, OnlyAFreshProofUnderTheSameSecretPasses) {
  IoThread io;
  const HostTokens secret(Bytes(HostTokens::kSecretBytes, 7));
  const HostTokens other(Bytes(HostTokens::kSecretBytes, 8));
  // Both forwarders take their time from a clock fixed at this value, so the edges of the window
  // are exact: 30 s old passes and 31 s old fails, however slowly the test runs.
  const int64_t now = 1'800'000'000;
  RedisClient::Options ro;
  ro.target = *ParseRedisUrl("unix:///nonexistent/redis.sock");  // never started: proofs need no Redis
  RedisClient redis(io.executor(), ro);
  SessionForwarder fw(io.executor(), redis, secret, "a", nullptr, [now] { return now; });
  SessionForwarder otherFw(io.executor(), redis, other, "b", nullptr, [now] { return now; });
  const std::string sid = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string sid, ts, mac;
    bool ok;
  };
  const auto ts = [](int64_t t) { return std::to_string(t); };
  // Most rows carry a proof that is correct for something, so one cause explains each refusal.
  // With the time changed, now - 1 is still fresh but the proof was made for now; "../x" has a
  // matching proof and fails for its form alone.
  const Case cases[] = {
      {"fresh", sid, ts(now), fw.Proof(sid, now), true},
      {"made 30 s ago", sid, ts(now - 30), fw.Proof(sid, now - 30), true},
      {"made 31 s ago", sid, ts(now - 31), fw.Proof(sid, now - 31), false},
      {"dated 31 s ahead", sid, ts(now + 31), fw.Proof(sid, now + 31), false},
      {"another secret", sid, ts(now), otherFw.Proof(sid, now), false},
      {"another sid's proof", sid, ts(now), fw.Proof("ff" + sid.substr(2), now), false},
      {"the time changed", sid, ts(now - 1), fw.Proof(sid, now), false},
      {"no proof", sid, ts(now), "", false},
      {"not a sid", "../x", ts(now), fw.Proof("../x", now), false},
      {"not a time", sid, "12a", fw.Proof(sid, now), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw.LinkValid(c.sid, c.ts, c.mac), c.ok) << c.name;
  // Never the secret on the wire, and never a host token.
  EXPECT_EQ(fw.Proof(sid, now).find(HexEncode(Bytes(HostTokens::kSecretBytes, 7))), std::string::npos);
  // The same two arguments go to both calls, so the difference comes from the methods themselves:
  // a link proof cannot be used as a host token.
  EXPECT_NE(secret.Sign("node session link", sid), secret.Make("node session link", sid));
  io.Stop();
}

}  // namespace
}  // namespace corvane::rendezvous
