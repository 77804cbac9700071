// Shared by the direct-transport tests: an io_context driven until a task ends, and loopback endpoints.
#pragma once

#include <gtest/gtest.h>

#include "p2p/endpoint.h"

namespace corvane::p2p::testing {

using namespace std::chrono_literals;

class LoopTest : public ::testing::Test {
 protected:
  template <typename F>
  void runTask(F&& makeTask, Duration limit = 30s) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(io_, makeTask(), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) {
      io_.run_for(10ms);
      if (io_.stopped()) io_.restart();
    }
    ASSERT_TRUE(done) << "timed out";
    if (err) std::rethrow_exception(err);
  }
  // Lets tasks that are still winding down (timers, readers) finish.
  void drain(Duration d = 50ms) {
    io_.run_for(d);
    if (io_.stopped()) io_.restart();
  }
  static EndpointOptions loopback() {
    EndpointOptions o;
    o.bindAddr = "127.0.0.1";
    o.localIPs = std::vector<std::string>{"127.0.0.1"};
    return o;
  }
  asio::io_context io_;
};

}  // namespace corvane::p2p::testing
