// An in-memory ServerConn pair for tests: what one end writes, the other reads, piece by piece.
// Each direction holds at most `capacity` pieces, so a reader that stops makes the writer wait, as a
// full socket would.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "core/async.h"
#include "server/conn.h"

namespace corvane::rendezvous::testing {

struct Piece {
  Bytes data;
  bool text = false;
  bool fin = true;
};

class FakeConn;

struct Pipe {
  explicit Pipe(Executor ex, size_t cap) : capacity(cap), wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<Piece> q;
  size_t capacity;
  bool closed = false;      // the writing end closed
  uint16_t closeCode = 0;
  asio::steady_timer wake;  // never expires; cancelled to wake every waiter, who then look again
  size_t bytesQueued() const {
    size_t n = 0;
    for (const auto& p : q) n += p.data.size();
    return n;
  }
  void Notify() { wake.cancel(); }
  Task<void> Wait() { co_await wake.async_wait(kUseAwaitable); }
};

class FakeConn : public ServerConn {
 public:
  FakeConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}

  Task<Result<Chunk>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return Closed();
      if (!in_->q.empty()) break;
      if (in_->closed) {
        peerCode_ = in_->closeCode;
        co_return Closed("peer closed");
      }
      co_await in_->Wait();
    }
    Piece& p = in_->q.front();
    size_t n = std::min(buf.size(), p.data.size());
    std::copy(p.data.begin(), p.data.begin() + n, buf.begin());
    Chunk c{n, p.text, false};
    if (n == p.data.size()) {
      c.fin = p.fin;
      in_->q.pop_front();
    } else {
      p.data.erase(p.data.begin(), p.data.begin() + n);
    }
    in_->Notify();
    co_return c;
  }

  Task<Status> WriteSome(bool text, bool fin, std::span<const uint8_t> data) override {
    if (failWrites) co_return Unavailable("broken pipe");
    for (;;) {
      if (closed_ || out_->closed) co_return Closed();
      if (out_->q.size() < out_->capacity) break;
      co_await out_->Wait();
    }
    if (midMessage_) text = msgText_;
    msgText_ = text;
    midMessage_ = !fin;
    out_->q.push_back(Piece{Bytes(data.begin(), data.end()), text, fin});
    out_->Notify();
    co_return Ok();
  }

  Task<Status> Ping() override {
    if (closed_ || out_->closed) co_return Closed();
    pings++;
    co_return Ok();
  }
  void SetReadLimit(size_t) override {}
  void SetIdleTimeout(Duration d) override { idle = d; }
  void SetWriteTimeout(Duration d) override { writeTimeout = d; }
  void Close(uint16_t code) override {
    if (closed_) return;
    closed_ = true;
    closeCodeSent = code;
    out_->closed = true;
    out_->closeCode = code;
    out_->Notify();
    in_->Notify();
  }
  bool IsOpen() const override { return !closed_; }
  uint16_t PeerCloseCode() const override { return peerCode_; }

  Duration idle{};
  Duration writeTimeout{};
  int pings = 0;  // pings sent
  bool failWrites = false;  // every write fails as on a broken socket, reads go on
  uint16_t closeCodeSent = 0;

 private:
  std::shared_ptr<Pipe> in_, out_;
  uint16_t peerCode_ = 0;
  bool closed_ = false;
  bool midMessage_ = false;
  bool msgText_ = false;
};

// Two connected ends: a's writes arrive at b and the other way round.
inline std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<FakeConn>> FakePair(Executor ex, size_t capacity = 4) {
  auto ab = std::make_shared<Pipe>(ex, capacity);
  auto ba = std::make_shared<Pipe>(ex, capacity);
  return {std::make_shared<FakeConn>(ba, ab), std::make_shared<FakeConn>(ab, ba)};
}

}  // namespace corvane::rendezvous::testing
