#include "proto/mem_conn.h"

#include <deque>
#include <unordered_set>

namespace corvane {

namespace {

// Shared by both ends. Every change (a message queued or taken, a close, a deadline moved) wakes every
// waiter, and each waiter re-checks its own condition; with two ends and one reader and one writer each
// that is at most a few timers.
struct PairState {
  struct Pipe {
    std::deque<Message> q;
    bool closed = false;
  };
  explicit PairState(Executor e, size_t cap) : ex(std::move(e)), capacity(cap) {}
  Executor ex;
  size_t capacity;
  Pipe pipes[2];  // pipes[i] carries messages written by end i
  std::unordered_set<asio::steady_timer*> waiters;

  void wakeAll() {
    for (auto* t : waiters) t->cancel();
  }
};

// Registers a waiter for exactly as long as its timer lives, even if the coroutine frame is destroyed
// while suspended.
class WaiterScope {
 public:
  WaiterScope(PairState& st, asio::steady_timer& t) : st_(st), t_(&t) { st_.waiters.insert(t_); }
  ~WaiterScope() { st_.waiters.erase(t_); }
  WaiterScope(const WaiterScope&) = delete;
  WaiterScope& operator=(const WaiterScope&) = delete;

 private:
  PairState& st_;
  asio::steady_timer* t_;
};

class MemConn : public MsgConn {
 public:
  MemConn(std::shared_ptr<PairState> st, int side) : st_(std::move(st)), side_(side) {}
  ~MemConn() override { Close(); }

  Task<Result<Message>> ReadMessage() override {
    auto st = st_;
    auto& in = st->pipes[1 - side_];
    for (;;) {
      if (closed_) co_return Closed();
      if (!in.q.empty()) {
        Message m = std::move(in.q.front());
        in.q.pop_front();
        st->wakeAll();
        co_return m;
      }
      if (in.closed) co_return Error(ErrCode::kClosed, "connection closed by peer");
      if (readDeadline_ && *readDeadline_ <= Clock::now()) co_return DeadlineExceeded();
      if (!co_await wait(readDeadline_)) co_return Cancelled();
    }
  }

  Task<Status> WriteMessage(MsgType type, std::span<const uint8_t> data) override {
    auto st = st_;
    auto& out = st->pipes[side_];
    // Copied at once, as a socket's send buffer would hold it.
    Message m{type, Bytes(data.begin(), data.end())};
    for (;;) {
      if (closed_) co_return Closed();
      if (out.closed) co_return Error(ErrCode::kClosed, "connection closed by peer");
      if (out.q.size() < st->capacity) {
        out.q.push_back(std::move(m));
        st->wakeAll();
        co_return Ok();
      }
      if (writeDeadline_ && *writeDeadline_ <= Clock::now()) co_return DeadlineExceeded();
      if (!co_await wait(writeDeadline_)) co_return Cancelled();
    }
  }

  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    readDeadline_ = t;
    st_->wakeAll();
  }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    writeDeadline_ = t;
    st_->wakeAll();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    st_->pipes[0].closed = true;
    st_->pipes[1].closed = true;
    st_->wakeAll();
  }

 private:
  // Sleeps until the deadline or a wake-up. Returns false when the awaiting task was cancelled.
  Task<bool> wait(std::optional<Clock::time_point> deadline) {
    asio::steady_timer t(st_->ex, deadline.value_or(Clock::time_point::max()));
    WaiterScope scope(*st_, t);
    co_await t.async_wait(kUseAwaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

  std::shared_ptr<PairState> st_;
  int side_;
  bool closed_ = false;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

}  // namespace

std::pair<std::shared_ptr<MsgConn>, std::shared_ptr<MsgConn>> NewMemConnPair(Executor ex, MemConnOptions opts) {
  auto st = std::make_shared<PairState>(std::move(ex), opts.capacity == 0 ? 1 : opts.capacity);
  return {std::make_shared<MemConn>(st, 0), std::make_shared<MemConn>(st, 1)};
}

}  // namespace corvane
