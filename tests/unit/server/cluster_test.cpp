// The Redis client on the loop and the node directory, against a real redis-server.
#include "server/cluster.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/async.h"
#include "server/ai/shared_quota.h"
#include "server/redis.h"
#include "server/shared_limits.h"
#include "tests/unit/server/redis_fixture.h"

namespace corvane::rendezvous {
namespace {

using testing::eventually;

using Kind = RedisValue::Kind;
using std::chrono::milliseconds;

TEST(RedisUrl, Forms) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"ipv4", "redis://127.0.0.1:6379", true, "127.0.0.1", 6379, ""},
      {"trailing slash", "redis://127.0.0.1:6380/", true, "127.0.0.1", 6380, ""},
      {"ipv6", "redis://[::1]:7000", true, "::1", 7000, ""},
      {"unix socket", "unix:///run/redis.sock", true, "", 0, "/run/redis.sock"},
      {"a name would block the loop", "redis://localhost:6379", false, "", 0, ""},
      {"no port", "redis://127.0.0.1", false, "", 0, ""},
      {"port out of range", "redis://127.0.0.1:70000", false, "", 0, ""},
      {"relative socket path", "unix://redis.sock", false, "", 0, ""},
      {"other scheme", "http://127.0.0.1:6379", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRedisUrl(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host) << c.name;
    EXPECT_EQ(t->port, c.port) << c.name;
    EXPECT_EQ(t->path, c.path) << c.name;
  }
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.Start());
    RunSync(io_.executor(), [this]() -> Task<void> {
      for (auto* c : {&raw_, &redisA_, &redisB_}) {
        RedisClient::Options o;
        o.target = *ParseRedisUrl(redis_.url());
        o.retry = milliseconds(50);
        o.commandTimeout = milliseconds(500);
        *c = std::make_unique<RedisClient>(io_.executor(), o);
        (*c)->Start();
      }
      ClusterOptions a;
      a.nodeId = "a";
      a.nodeAddr = "127.0.0.1:1001";
      a.presenceEvery = milliseconds(50);
      ClusterOptions b = a;
      b.nodeId = "b";
      b.nodeAddr = "127.0.0.1:1002";
      nodeA_ = std::make_unique<NodeDirectory>(io_.executor(), *redisA_, a);
      nodeB_ = std::make_unique<NodeDirectory>(io_.executor(), *redisB_, b);
      co_return;
    }());
    up_ = eventually([this] { return connected(*raw_) && connected(*redisA_) && connected(*redisB_); });
    ASSERT_TRUE(up_) << "clients did not connect";
  }
  void TearDown() override {
    RunSync(io_.executor(), [this]() -> Task<void> {
      nodeA_.reset();
      nodeB_.reset();
      raw_.reset();
      redisA_.reset();
      redisB_.reset();
      co_return;
    }());
    io_.Stop();
  }

  template <typename T>
  T run(Task<T> t) {
    return RunSync(io_.executor(), std::move(t));
  }
  bool connected(RedisClient& c) {
    return run([&c]() -> Task<bool> { co_return c.Connected(); }());
  }
  RedisValue cmd(std::vector<std::string> args) {
    auto r = run(raw_->Command(std::move(args)));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.has_value() ? *r : RedisValue{};
  }

  IoThread io_;
  testing::RedisProcess redis_;
  std::unique_ptr<RedisClient> raw_, redisA_, redisB_;
  std::unique_ptr<NodeDirectory> nodeA_, nodeB_;
  bool up_ = false;
};

TEST_F(ClusterTest, CommandsCarryEveryKindOfReply) {
  EXPECT_EQ(cmd({"SET", "k", std::string("a\0b", 3)}).str, "OK");
  auto got = cmd({"GET", "k"});
  EXPECT_EQ(got.kind, Kind::kString);
  EXPECT_EQ(got.str, std::string("a\0b", 3));
  EXPECT_TRUE(cmd({"GET", "missing"}).IsNil());
  EXPECT_EQ(cmd({"INCR", "n"}).integer, 1);
  auto arr = cmd({"MGET", "k", "missing"});
  ASSERT_EQ(arr.kind, Kind::kArray);
  ASSERT_EQ(arr.items.size(), 2u);
  EXPECT_TRUE(arr.items[1].IsNil());
  EXPECT_EQ(cmd({"NOSUCHCOMMAND"}).kind, Kind::kError);
  EXPECT_GT(raw_->lastRoundTrip().count(), 0);
}

TEST_F(ClusterTest, ALostServerFailsCommandsAtOnceAndIsReconnectedWhenBack) {
  std::vector<bool> states;
  run([this, &states]() -> Task<void> {
    raw_->onState = [&states](bool up) { states.push_back(up); };
    co_return;
  }());
  redis_.Stop();
  EXPECT_TRUE((eventually([this] { return !connected(*raw_); })));
  auto start = Clock::now();
  auto r = run(raw_->Command({"PING"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCode::kUnavailable)) << r.error().text();
  EXPECT_LT(Clock::now() - start, milliseconds(100));

  ASSERT_TRUE(redis_.Start());
  EXPECT_TRUE((eventually([this] { return connected(*raw_); })));
  EXPECT_EQ(cmd({"PING"}).str, "PONG");
  run([this]() -> Task<void> {
    raw_->onState = nullptr;
    co_return;
  }());
  EXPECT_EQ(states, (std::vector<bool>{false, true}));
}

TEST_F(ClusterTest, AServerThatStopsAnsweringIsTakenForGone) {
  // A paused server keeps its socket open but answers nothing.
  cmd({"SET", "k", "v"});
  auto paused = run(redisA_->Command({"CLIENT", "PAUSE", "1500", "ALL"}));
  ASSERT_TRUE(paused.has_value());
  auto r = run(redisA_->Command({"GET", "k"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCode::kDeadlineExceeded)) << r.error().text();
  EXPECT_GE(redisA_->errors(), 1u);
  // Once the pause ends the client answers again, on a new connection.
  EXPECT_TRUE(eventually([this] {
    auto again = run(redisA_->Command({"GET", "k"}));
    return again.has_value() && again->str == "v";
  }));
}

// Who may claim a code another node's connection holds.
TEST_F(ClusterTest, AClaimTakesACodeFromAnotherNodeOnlyWhenItMay) {
  struct Case {
    const char* name;
    const char* claimant;  // machine claiming on node b
    bool mayTake;          // the claimant showed a valid token for the code
    bool holderNodeAlive;  // node a (the holder) is present
    CodeDirectory::Claim want;
  };
  using C = CodeDirectory::Claim;
  const Case cases[] = {
      {"another machine without a token", "fp-y", false, true, C::kTaken},
      {"another machine with a token, holder alive", "fp-y", true, true, C::kTaken},
      {"another machine with a token, holder's node gone", "fp-y", true, false, C::kHeld},
      {"the same machine moved to another node", "fp-x", true, true, C::kHeld},
      {"the same machine without a token", "fp-x", false, true, C::kTaken},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string code = "10000000" + std::to_string(n++);
    run(nodeA_->RefreshNow());  // node a is present
    ASSERT_EQ(run(nodeA_->ClaimCode(code, 1, "fp-x", false)), C::kHeld) << c.name;
    if (!c.holderNodeAlive) cmd({"DEL", "node:a"});
    EXPECT_EQ(run(nodeB_->ClaimCode(code, 7, c.claimant, c.mayTake)), c.want) << c.name;
    auto holder = cmd({"HGET", "code:" + code, "node"});
    EXPECT_EQ(holder.str, c.want == C::kHeld ? "b" : "a") << c.name;
    EXPECT_GT(cmd({"TTL", "code:" + code}).integer, 50) << c.name;
  }
}

TEST_F(ClusterTest, TheNodeThatLostACodeDropsItsHostAtTheNextRefresh) {
  std::vector<std::pair<std::string, uint64_t>> lost;
  nodeA_->onLost = [&lost](const std::string& code, uint64_t conn) { lost.emplace_back(code, conn); };
  ASSERT_EQ(run(nodeA_->ClaimCode("200000001", 3, "fp-x", false)), CodeDirectory::Claim::kHeld);
  ASSERT_EQ(run(nodeA_->ClaimCode("200000002", 4, "fp-z", false)), CodeDirectory::Claim::kHeld);
  ASSERT_EQ(run(nodeB_->ClaimCode("200000001", 9, "fp-x", true)), CodeDirectory::Claim::kHeld);
  run(nodeA_->RefreshNow());
  EXPECT_EQ(lost, (std::vector<std::pair<std::string, uint64_t>>{{"200000001", 3}}));
  EXPECT_EQ(nodeA_->claims(), 1u);
  EXPECT_EQ(nodeA_->lostClaims(), 1u);
  // Node a's later release of the code it lost leaves node b's claim alone.
  run([this]() -> Task<void> {
    nodeA_->ReleaseCode("200000001", 3);
    co_return;
  }());
  run(nodeA_->RefreshNow());  // a release sent would have landed before these commands
  EXPECT_EQ(cmd({"HGET", "code:200000001", "node"}).str, "b");
}

TEST_F(ClusterTest, OnlyTheHoldingConnectionReleasesACode) {
  ASSERT_EQ(run(nodeA_->ClaimCode("300000001", 5, "fp-x", false)), CodeDirectory::Claim::kHeld);
  auto release = [this](NodeDirectory& node, uint64_t conn) {
    run([&node, conn]() -> Task<void> {
      node.ReleaseCode("300000001", conn);
      co_return;
    }());
  };
  release(*nodeA_, 6);  // another connection of node a
  release(*nodeB_, 5);  // the same number on node b
  run(nodeA_->RefreshNow());            // lets the releases (if any were sent) land first
  EXPECT_EQ(cmd({"EXISTS", "code:300000001"}).integer, 1);
  release(*nodeA_, 5);
  EXPECT_TRUE((eventually([this] {
    auto r = cmd({"EXISTS", "code:300000001"});
    return r.integer == 0;
  })));
  EXPECT_EQ(run(nodeB_->ClaimCode("300000001", 1, "fp-y", false)), CodeDirectory::Claim::kHeld);
}

TEST_F(ClusterTest, LocateNamesOnlyLiveOtherNodes) {
  using W = CodeDirectory::Where;
  run(nodeA_->RefreshNow());
  ASSERT_EQ(run(nodeA_->ClaimCode("400000001", 1, "fp-x", false)), CodeDirectory::Claim::kHeld);
  EXPECT_EQ(run(nodeB_->Locate("400000001")), W::kOtherNode);
  EXPECT_EQ(run(nodeA_->Locate("400000001")), W::kNowhere);  // its own: the hub knows it locally
  EXPECT_EQ(run(nodeB_->Locate("400000002")), W::kNowhere);
  cmd({"DEL", "node:a"});
  EXPECT_EQ(run(nodeB_->Locate("400000001")), W::kNowhere);
  redis_.Stop();
  EXPECT_TRUE((eventually([this] { return !connected(*redisB_); })));
  EXPECT_EQ(run(nodeB_->Locate("400000001")), W::kUnknown);
  EXPECT_FALSE(nodeB_->Healthy());
}

TEST_F(ClusterTest, ClaimsAndPresenceAreWrittenBackWhenRedisReturns) {
  // With a slow tick only the new connection can bring the write-back on, however quickly Redis
  // comes back.
  run([this]() -> Task<void> {
    ClusterOptions o = nodeA_->options();
    o.presenceEvery = std::chrono::hours(1);
    o.codeRefreshEvery = std::chrono::hours(1);
    nodeA_ = std::make_unique<NodeDirectory>(io_.executor(), *redisA_, o);
    nodeA_->Start();
    co_return;
  }());
  EXPECT_TRUE((eventually([this] { return cmd({"GET", "node:a"}).str == "127.0.0.1:1001"; })));
  EXPECT_LE(cmd({"TTL", "node:a"}).integer, 10);
  ASSERT_EQ(run(nodeA_->ClaimCode("500000001", 1, "fp-x", false)), CodeDirectory::Claim::kHeld);

  // Redis restarts empty (no persistence); a claim made meanwhile is held locally.
  redis_.Stop();
  EXPECT_TRUE((eventually([this] { return !connected(*redisA_); })));
  EXPECT_EQ(run(nodeA_->ClaimCode("500000002", 2, "fp-y", true)), CodeDirectory::Claim::kUnknown);
  ASSERT_TRUE(redis_.Start());
  EXPECT_TRUE((eventually([this] {
    if (!connected(*raw_)) return false;
    return cmd({"HGET", "code:500000001", "node"}).str == "a" && cmd({"HGET", "code:500000002", "conn"}).str.ends_with("-2") &&
           cmd({"EXISTS", "node:a"}).integer == 1;
  })));
  EXPECT_EQ(run(nodeB_->Locate("500000002")), CodeDirectory::Where::kOtherNode);
}

// Two nodes' shared limits on one Redis: a failure counted on either counts on both.
TEST_F(ClusterTest, SharedGuessLimitsGiveOneBudgetAcrossNodes) {
  using V = GuessLimiter::Verdict;
  GuessLimiter::Limits limits;
  limits.perLevel = {3, 5, 3, 4, 6, 3};
  limits.perCode = 4;
  limits.guardInterval = std::chrono::seconds(30);
  std::unique_ptr<SharedGuessLimits> a, b;
  run([&]() -> Task<void> {
    a = std::make_unique<SharedGuessLimits>(io_.executor(), *redisA_, limits);
    b = std::make_unique<SharedGuessLimits>(io_.executor(), *redisB_, limits);
    co_return;
  }());
  auto record = [&](SharedGuessLimits& node, std::string ip, std::string code) {
    run([&]() -> Task<void> {
      node.RecordFailure(ip, code);
      co_return;
    }());
    ASSERT_TRUE(run(redisA_->Command({"PING"})).has_value());  // lets the count land (one connection per node, in order)
    ASSERT_TRUE(run(redisB_->Command({"PING"})).has_value());
  };
  auto check = [&](SharedGuessLimits& node, std::string ip, std::string code) {
    return run(node.Check(ip, code));
  };

  // An address: two failures on a, one on b reach its threshold of 3; the /24 is not blocked yet.
  record(*a, "192.0.2.7", "");
  record(*a, "192.0.2.7", "");
  EXPECT_EQ(check(*b, "192.0.2.7", ""), V::kAllow);
  record(*b, "192.0.2.7", "");
  EXPECT_EQ(check(*a, "192.0.2.7", ""), V::kBlocked);
  EXPECT_EQ(check(*b, "192.0.2.7", "123456789"), V::kBlocked);
  EXPECT_EQ(check(*a, "192.0.2.8", ""), V::kAllow);
  EXPECT_GT(cmd({"TTL", "guess:b:0:192.0.2.7"}).integer, 0);

  // A /24 full of fresh addresses: 5 failures from 5 addresses block the whole /24.
  for (int i = 10; i < 15; i++) record(i % 2 ? *a : *b, "198.51.100." + std::to_string(i), "");
  EXPECT_EQ(check(*a, "198.51.100.200", ""), V::kBlocked);

  // A code that many addresses failed against is guarded: an address with failures on record is
  // refused, a clean one passes once per guard interval.
  for (int i = 1; i <= 4; i++) record(*a, "2001:db8:" + std::to_string(i) + "::1", "555000111");
  EXPECT_EQ(check(*b, "2001:db8:1::1", "555000111"), V::kCodeGuarded);
  EXPECT_EQ(check(*b, "2001:db8:99::1", "555000111"), V::kAllow);
  EXPECT_EQ(check(*a, "2001:db8:98::1", "555000111"), V::kCodeGuarded);
  EXPECT_EQ(check(*a, "2001:db8:98::1", "555000112"), V::kAllow);

  // Without Redis the shared limits step aside (each node's own limiter still counts).
  redis_.Stop();
  EXPECT_TRUE(eventually([this] { return !connected(*redisA_); }));
  EXPECT_EQ(check(*a, "192.0.2.7", ""), V::kAllow);
  run([&]() -> Task<void> {
    a.reset();
    b.reset();
    co_return;
  }());
}

// Each node learns how many nodes are present from its own presence refresh, and keeps the figure
// while Redis is away (it then holds that share of the cluster's limits).
TEST_F(ClusterTest, NodesSeenFollowsPresenceAndOutlastsAnOutage) {
  auto seen = [this](NodeDirectory& d) {
    return run([&d]() -> Task<int> { co_return d.NodesSeen(); }());
  };
  run([this]() -> Task<void> {
    nodeA_->Start();
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return connected(*redisA_) && cmd({"ZCARD", NodeDirectory::kNodesKey}).integer == 1; }));
  EXPECT_EQ(seen(*nodeA_), 1);
  run([this]() -> Task<void> {
    nodeB_->Start();
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return seen(*nodeA_) == 2 && seen(*nodeB_) == 2; }));
  redis_.Stop();
  EXPECT_TRUE(eventually([this] { return !connected(*redisA_); }));
  EXPECT_EQ(seen(*nodeA_), 2);
}

// As on one node: an unknown code costs an address key one failure inside the window however often it
// is asked for, on whichever node; distinct codes and registered ones count every time.
TEST_F(ClusterTest, SharedLimitsCountAnUnknownCodeOncePerAddressKey) {
  using V = GuessLimiter::Verdict;
  using CK = GuessLimiter::CodeKind;
  GuessLimiter::Limits limits;
  limits.perLevel = {3, 5, 3, 4, 6, 3};
  std::unique_ptr<SharedGuessLimits> a, b;
  run([&]() -> Task<void> {
    a = std::make_unique<SharedGuessLimits>(io_.executor(), *redisA_, limits);
    b = std::make_unique<SharedGuessLimits>(io_.executor(), *redisB_, limits);
    co_return;
  }());
  auto record = [&](SharedGuessLimits& node, std::string ip, std::string code, CK kind) {
    run([&]() -> Task<void> {
      node.RecordFailure(ip, code, kind);
      co_return;
    }());
    ASSERT_TRUE(run(redisA_->Command({"PING"})).has_value());  // lets the count land
    ASSERT_TRUE(run(redisB_->Command({"PING"})).has_value());
  };
  auto check = [&](SharedGuessLimits& node, std::string ip) { return run(node.Check(ip, "")); };
  struct Case {
    const char* name;
    std::function<std::string(int)> code;
    CK kind;
    int tries;
    V after;
  } cases[] = {
      {"one unknown code again and again", [](int) { return std::string("700000001"); }, CK::kUnknown, 8, V::kAllow},
      {"distinct unknown codes", [](int i) { return std::to_string(710000000 + i); }, CK::kUnknown, 3, V::kBlocked},
      {"one registered code again and again", [](int) { return std::string("720000001"); }, CK::kRegistered, 3,
       V::kBlocked},
      {"malformed codes", [](int) { return std::string(); }, CK::kUnknown, 3, V::kBlocked},
  };
  int n = 1;
  for (const auto& c : cases) {
    const std::string ip = "198.18." + std::to_string(n++) + ".1";  // a /24 of its own
    for (int i = 0; i < c.tries; i++) record(i % 2 ? *a : *b, ip, c.code(i), c.kind);
    EXPECT_EQ(check(*a, ip), c.after) << c.name;
  }
  // The repeated unknown code spent one failure: two distinct ones more reach the threshold of 3.
  record(*a, "198.18.1.1", "700000002", CK::kUnknown);
  EXPECT_EQ(check(*b, "198.18.1.1"), V::kAllow);
  record(*b, "198.18.1.1", "700000003", CK::kUnknown);
  EXPECT_EQ(check(*a, "198.18.1.1"), V::kBlocked);
  run([&]() -> Task<void> {
    a.reset();
    b.reset();
    co_return;
  }());
}

// The AI allowances of two nodes are one: a computer's calls on either count against one daily
// allowance, an address's against one monthly allowance, and a refund gives one back.
TEST_F(ClusterTest, SharedAiAllowancesHoldAcrossNodes) {
  using V = ai::Quota::Verdict;
  ai::Quota::Limits limits{3, 4, 8, 16};
  std::unique_ptr<ai::SharedQuota> a, b;
  run([&]() -> Task<void> {
    a = std::make_unique<ai::SharedQuota>(io_.executor(), *redisA_, limits);
    b = std::make_unique<ai::SharedQuota>(io_.executor(), *redisB_, limits);
    co_return;
  }());
  const ai::SysTime now = std::chrono::system_clock::now();
  auto take = [&](ai::SharedQuota& q, std::string computer, std::string ip) { return run(q.Take(computer, ip, now)); };
  auto hasLeft = [&](ai::SharedQuota& q, std::string computer) { return run(q.HasLeft(computer, now)); };
  EXPECT_EQ(take(*a, "pc1", "192.0.2.1"), V::kOk);
  EXPECT_EQ(take(*b, "pc1", "192.0.2.1"), V::kOk);
  EXPECT_TRUE(hasLeft(*a, "pc1"));
  EXPECT_EQ(take(*a, "pc1", "192.0.2.1"), V::kOk);
  EXPECT_FALSE(hasLeft(*b, "pc1"));
  EXPECT_EQ(take(*b, "pc1", "192.0.2.1"), V::kComputer);
  // Nothing was counted for the refused call: the address has used 3 of its 4.
  EXPECT_EQ(take(*b, "pc2", "192.0.2.1"), V::kOk);
  EXPECT_EQ(take(*a, "pc3", "192.0.2.1"), V::kAddress);
  run([&]() -> Task<void> {
    b->Refund("pc1", "192.0.2.1", now);
    co_return;
  }());
  ASSERT_TRUE(run(redisB_->Command({"PING"})).has_value());  // lets the refund land
  EXPECT_TRUE(hasLeft(*a, "pc1"));
  EXPECT_EQ(take(*a, "pc1", "192.0.2.1"), V::kOk);
  // Counts expire: a day's within two days, a month's within 32.
  auto ttl = cmd({"TTL", "ai:c:pc1:" + std::to_string(ai::Quota::DayOf(now))}).integer;
  EXPECT_GT(ttl, 86400);
  EXPECT_LE(ttl, 2 * 86400);
  // Without Redis the shared allowance steps aside (each node's own still counts).
  redis_.Stop();
  EXPECT_TRUE(eventually([this] { return !connected(*redisA_); }));
  EXPECT_EQ(take(*a, "pc1", "192.0.2.1"), V::kOk);
  run([&]() -> Task<void> {
    a.reset();
    b.reset();
    co_return;
  }());
}

}  // namespace
}  // namespace corvane::rendezvous
