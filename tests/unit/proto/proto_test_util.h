// Helpers for the secure-channel tests: a fixture that runs coroutines on an io_context in the test
// thread, a MsgConn wrapper that records what passes through it, and a relay that can edit messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/encoding.h"
#include "core/msg_conn.h"
#include "proto/mem_conn.h"

namespace corvane::testing {

using namespace std::chrono_literals;

inline Bytes Hex(std::string_view s) {
  auto b = HexDecode(s);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

class ProtoTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  Executor ex() { return io_.get_executor(); }

  // Runs t to completion on io_ (in this thread). Other tasks run meanwhile; those still waiting when t
  // ends stay parked until Drain() or the fixture's end.
  template <typename T>
  T Run(Task<T> t, Duration limit = 60s) {
    std::optional<T> out;
    std::exception_ptr err;
    bool done = false;
    asio::co_spawn(io_, std::move(t), [&](std::exception_ptr e, T v) {
      err = e;
      out = std::move(v);
      done = true;
    });
    auto until = Clock::now() + limit;
    io_.restart();
    while (!done && Clock::now() < until) io_.run_one_for(100ms);
    if (!done) throw std::runtime_error("task did not finish in time");
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
  void RunVoid(Task<void> t, Duration limit = 60s) {
    auto wrap = [](Task<void> inner) -> Task<int> {
      co_await std::move(inner);
      co_return 0;
    };
    (void)Run(wrap(std::move(t)), limit);
  }
  // Lets parked tasks finish after their connections were closed.
  void Drain() {
    io_.restart();
    io_.poll();
  }
};

inline Task<Status> WriteText(MsgConn& c, std::string s) { co_return co_await c.WriteText(s); }
inline Task<Status> WriteBinary(MsgConn& c, Bytes b) { co_return co_await c.WriteMessage(MsgType::kBinary, b); }

// Reads one message with a deadline, clearing it after.
inline Task<Result<Message>> ReadWithin(MsgConn& c, Duration d) {
  c.SetReadDeadline(Clock::now() + d);
  auto r = co_await c.ReadMessage();
  c.SetReadDeadline(std::nullopt);
  co_return r;
}

// Wraps a MsgConn and records messages read and deadlines set, in order.
class TapConn : public MsgConn {
 public:
  struct DeadlineSet {
    bool read;
    std::optional<Clock::time_point> at;
    Clock::time_point when;
  };
  explicit TapConn(std::shared_ptr<MsgConn> inner) : inner_(std::move(inner)) {}
  Task<Result<Message>> ReadMessage() override {
    auto r = co_await inner_->ReadMessage();
    if (r.has_value()) read.push_back(*r);
    co_return r;
  }
  Task<Status> WriteMessage(MsgType type, std::span<const uint8_t> data) override {
    written.push_back(Message{type, Bytes(data.begin(), data.end())});
    co_return co_await inner_->WriteMessage(type, data);
  }
  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    deadlines.push_back({true, t, Clock::now()});
    inner_->SetReadDeadline(t);
  }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    deadlines.push_back({false, t, Clock::now()});
    inner_->SetWriteDeadline(t);
  }
  void Close() override { inner_->Close(); }

  std::vector<Message> read;
  std::vector<Message> written;
  std::vector<DeadlineSet> deadlines;

 private:
  std::shared_ptr<MsgConn> inner_;
};

// Copies messages from `from` to `to`, passing each through edit first, until either side fails; then
// closes both.
inline Task<void> Pump(std::shared_ptr<MsgConn> from, std::shared_ptr<MsgConn> to,
                       std::function<void(Message&)> edit) {
  for (;;) {
    auto r = co_await from->ReadMessage();
    if (!r.has_value()) break;
    if (edit) edit(*r);
    if (!(co_await to->WriteMessage(r->type, r->data)).has_value()) break;
  }
  from->Close();
  to->Close();
}

// A relay between a host end and a viewer end: host <-> [hostSide | viewerSide] <-> viewer.
struct Relay {
  std::shared_ptr<MsgConn> host, viewer;  // the ends the two peers use
  std::shared_ptr<MsgConn> hostSide, viewerSide;
  static Relay Start(Executor ex, std::function<void(Message&)> toViewer, std::function<void(Message&)> toHost) {
    Relay r;
    auto [h, hs] = NewMemConnPair(ex);
    auto [v, vs] = NewMemConnPair(ex);
    r.host = h;
    r.hostSide = hs;
    r.viewer = v;
    r.viewerSide = vs;
    Spawn(ex, Pump(hs, vs, std::move(toViewer)), "relay");
    Spawn(ex, Pump(vs, hs, std::move(toHost)), "relay");
    return r;
  }
  void Close() {
    host->Close();
    viewer->Close();
  }
};

}  // namespace corvane::testing
