// The hub's handling of a host whose registration socket breaks, which real sockets on loopback
// cannot produce on demand.
#include "server/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_conn.h"

namespace corvane::rendezvous {
namespace {

using nlohmann::json;
using testing::FakeConn;
using testing::FakePair;

class HubTest : public ::testing::Test {
 protected:
  HubTest() : hub(io.get_executor(), HubOptions{}, HostTokens(Bytes(32, 1)), metrics) {}

  // Runs handlers until none is ready. restart() is needed first, since a context that ran out of
  // work stays stopped and poll() would return 0 at once.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Starts serving a fake socket on path; returns the client end.
  std::shared_ptr<FakeConn> open(const std::string& path, std::map<std::string, std::string> query = {}) {
    auto [client, server] = FakePair(io.get_executor());
    RequestInfo req;
    req.path = path;
    req.query = std::move(query);
    req.remoteIp = "10.0.0.1";
    req.upgrade = true;
    serverEnds.push_back(server);
    asio::co_spawn(io, hub.HandleSocket(std::move(req), server), asio::detached);
    return client;
  }

  // Returns a null json when no message arrived or the read failed, so a caller's comparison fails
  // instead of the test hanging.
  json readJson(std::shared_ptr<FakeConn> c) {
    std::optional<Result<Message>> got;
    // The lambda captures nothing and takes parameters, because those are kept in the coroutine
    // frame while captures would die with the temporary lambda.
    asio::co_spawn(io, [](std::shared_ptr<FakeConn> c, std::optional<Result<Message>>* got) -> Task<void> {
      *got = co_await c->ReadMessage();
    }(c, &got), asio::detached);
    settle();
    if (!got || !got->has_value()) return json();
    return json::parse(AsText((*got)->data));
  }

  void write(std::shared_ptr<FakeConn> c, const std::string& text) {
    asio::co_spawn(io, [](std::shared_ptr<FakeConn> c, std::string text) -> Task<void> {
      (void)co_await c->WriteText(text);
    }(c, text), asio::detached);
    settle();
  }

  asio::io_context io;
  Metrics metrics;
  // Declared after io and metrics because its constructor uses both, and members are initialized
  // in declaration order.
  Hub hub;
  std::vector<std::shared_ptr<FakeConn>> serverEnds;
};

TEST_F(HubTest, HostWhoseSocketFailsGivesHostUnreachable) {
  auto host = open("/host");
  // An empty id and token claim no earlier code, so the test takes the one the hub assigns from
  // the reply.
  write(host, R"({"t":"hello","id":"","token":"","fp":{"g":"a","v":"b","m":null,"h":"c"}})");
  json reg = readJson(host);
  ASSERT_EQ(reg["t"], "registered");
  std::string code = reg["id"];

  // The registration socket still looks open but can no longer carry anything.
  serverEnds.back()->failWrites = true;
  // Opened only after the failure is set: open() appends to serverEnds, so back() would now be the
  // viewer's end.
  auto viewer = open("/connect", {{"code", code}});
  json err = readJson(viewer);
  EXPECT_EQ(err, json::parse(R"({"t":"error","code":"conn.hostUnreachable","err":"@conn.hostUnreachable"})"));
  // The code is still registered, so the refusal must count as unreachable and not as an unknown
  // code.
  EXPECT_EQ(metrics.refusedHostUnreachable.load(), 1u);
  EXPECT_EQ(metrics.refusedNotFound.load(), 0u);
}

}  // namespace
}  // namespace corvane::rendezvous
