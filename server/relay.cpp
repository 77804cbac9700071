#include "server/relay.h"

#include <memory>
#include <vector>

#include "core/frame_trace.h"
#include "core/strings.h"
#include "server/protocol.h"

namespace corvane::rendezvous {
namespace {

// The first piece of every message is read into a small buffer of the pump's own; a message that
// does not fit continues through a large buffer borrowed from a pool for as long as it lasts. An idle
// relay so holds only the small buffers.
constexpr size_t kSmallBuffer = 8 * 1024;
constexpr size_t kLargeBuffer = 256 * 1024;
constexpr size_t kPoolKeep = 32;

class LargeBuffers {
 public:
  std::unique_ptr<uint8_t[]> Take() {
    if (free_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kLargeBuffer);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<uint8_t[]> b) {
    if (b && free_.size() < kPoolKeep) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Relays run on the server's one I/O thread; thread_local keeps the pool safe should that change.
LargeBuffers& pool() {
  thread_local LargeBuffers p;
  return p;
}

bool sendableCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014 && c != 1010) || (c >= 3000 && c <= 4999);
}

// Moves src's messages to dst until either fails. The first pump to end records why in firstWhy: the
// other one then only sees its sockets closed under it.
Task<void> pump(ServerConnPtr src, ServerConnPtr dst, const char* srcName, bool fromHost, RelayTap& tap,
                std::string& firstWhy) {
  uint8_t small[kSmallBuffer];
  std::unique_ptr<uint8_t[]> large;
  bool atStart = true;  // the next piece begins a message
  bool text = false;
  int messages = 0;  // whole messages passed
  std::string why;
  bool viewerEnded = false;
  bool refused = false;  // the host turned the viewer's code down
  FrameTrace* const trace = fromHost ? FrameTrace::Get() : nullptr;
  uint32_t traced = 0;  // the host's messages relayed, for the trace
  for (;;) {
    std::span<uint8_t> buf = large ? std::span<uint8_t>(large.get(), kLargeBuffer) : std::span<uint8_t>(small);
    auto r = co_await src->ReadSome(buf);
    if (!r.has_value()) {
      const Error& e = r.error();
      uint16_t code = src->PeerCloseCode();
      if (e.is(ErrCode::kResourceExhausted)) {
        why = StrFormat("%s sent a message over the limit", srcName);
        dst->Close(kCloseGoingAway);
      } else if (code != 0) {
        why = StrFormat("%s closed (%u)", srcName, code);
        dst->Close(sendableCloseCode(code) ? code : kCloseGoingAway);
      } else {
        why = StrFormat("%s: %s", srcName, e.text().c_str());
        dst->Close(kCloseGoingAway);
      }
      src->Close(kCloseGoingAway);
      viewerEnded = !fromHost;
      break;
    }
    const Clock::time_point readAt = trace ? Clock::now() : Clock::time_point{};
    if (atStart) text = r->text;
    if (fromHost && atStart && r->fin && text && tap.onBadCode &&
        IsBadCodeReply(std::string_view(reinterpret_cast<const char*>(buf.data()), r->n))) {
      refused = true;
      tap.onBadCode();
    }
    auto w = co_await dst->WriteSome(text, r->fin, buf.first(r->n));
    if (!w.has_value()) {
      why = StrFormat("writing to the %s: %s", fromHost ? "viewer" : "host", w.error().text().c_str());
      dst->Close(kCloseGoingAway);
      src->Close(kCloseGoingAway);
      viewerEnded = fromHost;
      break;
    }
    if (tap.onBytes) tap.onBytes(r->n);
    if (trace && r->fin) {
      trace->Mark(++traced, "relay-in", readAt);
      trace->Mark(traced, "relay-out", Clock::now());
    }
    if (fromHost && r->fin && ++messages == 2) {
      if (!refused && tap.onHandshakePassed) tap.onHandshakePassed();
      if (tap.onHandshakeDone) tap.onHandshakeDone();
    }
    atStart = r->fin;
    if (r->fin) {
      if (large) pool().Give(std::move(large));
    } else if (!large && r->n == buf.size()) {
      large = pool().Take();
    }
  }
  if (large) pool().Give(std::move(large));
  if (firstWhy.empty()) {
    firstWhy = std::move(why);
    if (tap.onEnd) tap.onEnd(viewerEnded);
  }
}

}  // namespace

Task<std::string> RunRelay(ServerConnPtr viewer, ServerConnPtr host, RelayTap tap) {
  std::string why;
  co_await (pump(viewer, host, "viewer", false, tap, why) && pump(host, viewer, "host", true, tap, why));
  if (tap.onHandshakeDone) tap.onHandshakeDone();
  co_return why;
}

}  // namespace corvane::rendezvous
