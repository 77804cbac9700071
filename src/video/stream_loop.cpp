#include "video/stream_loop.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/frame_trace.h"
#include "core/log.h"
#include "core/owner_thread.h"
#include "video/frame_format.h"
#include "video/frame_source.h"
#include "video/rects.h"

namespace corvane {
namespace {

// The capture thread: the frame source (and with it the capturer and the H.264 encoder) is made,
// used and destroyed there, because a window-system connection belongs to one thread.
class CaptureThread {
 public:
  explicit CaptureThread(const StreamParams& p) {
    thread_.Post([this, &p] { source_ = std::make_unique<FrameSource>(p); });
  }
  ~CaptureThread() {
    thread_.Post([this] { source_.reset(); });
    // thread_ is destroyed first (members in reverse order): it runs the queue, then joins.
  }
  // The next round; the awaiting coroutine resumes on its own executor.
  auto Next(RoundAsk ask) {
    return thread_.Run([this, ask] { return source_->Next(ask); });
  }

 private:
  std::unique_ptr<FrameSource> source_;
  OwnerThread thread_;
};

// H.264 frames that may fail in a row before the session gives H.264 up for JPEG.
constexpr int kMaxEncodeFailures = 3;

// JSON bodies are built outside the coroutines (g++ 12 coroutine temporaries: see core/async.h).
nlohmann::json codecMsg(const std::string& codec) { return {{"t", "codec"}, {"codec", codec}}; }
nlohmann::json captureMsg(const std::string& name) { return {{"t", "capture"}, {"name", name}}; }
nlohmann::json cursorMsg(const Cursor& c) {
  return {{"t", "cur"}, {"x", c.x}, {"y", c.y}, {"s", c.shape}, {"v", c.visible}};
}

}  // namespace

Task<Status> sendTiles(FrameSink& sink, TileEncoder& enc, WorkerPool& pool, uint32_t seq, const ImageView& img,
                       std::span<const RectT> rects, int quality, Clock::time_point* encodedAt) {
  const ImageView v = img;
  co_await pool.Run([&] { enc.Encode(v, rects, quality); });
  if (encodedAt) *encodedAt = Clock::now();
  const auto begin = FrameBeginBody(seq, v.width, v.height);
  CO_RETURN_IF_ERROR(co_await sink.Send(kKindFrameBegin, begin));
  for (const Bytes& tile : enc.Tiles()) {
    CO_RETURN_IF_ERROR(co_await sink.Send(kKindTile, tile));
  }
  const auto end = FrameEndBody(seq);
  co_return co_await sink.Send(kKindFrameEnd, end);
}

Task<void> streamLoop(StreamParams p) {
  const auto settings = p.settings;
  const auto sink = p.sink;
  const auto ctx = p.ctx;
  WorkerPool& pool = p.pool ? *p.pool : WorkerPool::Default();
  const auto ex = co_await asio::this_coro::executor;
  const std::string sid8 = p.sid.substr(0, 8);

  // Declared before the capture thread, so that the thread (destroyed first) is gone before them.
  uint32_t seq = 0;  // last frame sent
  std::optional<Clock::time_point> lastErrLog;
  TileEncoder enc(pool);
  FrameTrace* const trace = FrameTrace::Get();
  CaptureThread capture(p);

  // Codec choice: the viewer's "caps" or, after the wait, JPEG. Later "caps" have no effect.
  std::string codec = "jpeg";
  {
    asio::steady_timer t(ex, p.timings.codecWait);
    auto r = co_await (settings->caps.async_receive(kUseAwaitable) || t.async_wait(kUseAwaitable) || ctx->Wait());
    if (ctx->Done()) co_return;
    if (r.index() == 0) {
      auto [ec, h264] = std::get<0>(r);
      if (!ec && h264 && p.h264Available && p.h264Available()) codec = "h264";
    }
  }
  // Adaptive: the viewer decodes H.264, and the stream starts on JPEG tiles and switches as the rule
  // says (the frame source decides, on the rounds it sees).
  bool adaptive = p.adaptive && codec == "h264";
  if (adaptive) codec = "jpeg";
  if (!(co_await sink->SendJSON(codecMsg(codec))).has_value()) co_return;
  Logf("session %s: streaming with %s%s", sid8.c_str(), codec.c_str(), adaptive ? " (adaptive)" : "");
  uint32_t window = codec == "h264" ? 3 : 2;
  bool h264 = codec == "h264";

  // Pacing is the frame source's: each round begins one frame interval after the previous one (or the
  // retry delay after a failed one), so credit waits and sends count against the interval.
  while (!ctx->Done()) {
    // Credit: never more than `window` frames without acknowledgement.
    while (uint32_t(seq - settings->acked.load()) >= window) {
      asio::steady_timer t(ex, p.timings.creditRecheck);
      co_await (settings->wake.Wait() || t.async_wait(kUseAwaitable) || ctx->Wait());
      if (ctx->Done()) co_return;
    }

    const RoundAsk ask{h264, adaptive, seq + 1};
    const Round r = co_await capture.Next(ask);
    if (ctx->Done()) break;
    if (r.failed) {
      const auto now = p.now();
      if (!lastErrLog || now - *lastErrLog > p.timings.captureLogEvery) {
        Logf("capture: %s", r.err.text().c_str());
        lastErrLog = now;
      }
      continue;
    }

    if (r.name) {
      if (!(co_await sink->SendJSON(captureMsg(*r.name))).has_value()) co_return;
    }
    if (r.cursor) {
      if (!(co_await sink->SendJSON(cursorMsg(*r.cursor))).has_value()) co_return;
    }

    if (r.codecSwitch) {
      // Every frame of the old codec is acknowledged first, so the page has drawn all of them before
      // it follows the switch; the switch's whole picture then covers everything it shows.
      while (seq != settings->acked.load()) {
        asio::steady_timer t(ex, p.timings.creditRecheck);
        co_await (settings->wake.Wait() || t.async_wait(kUseAwaitable) || ctx->Wait());
        if (ctx->Done()) co_return;
      }
      codec = *r.codecSwitch;
      h264 = codec == "h264";
      window = h264 ? 3 : 2;
      if (!(co_await sink->SendJSON(codecMsg(codec))).has_value()) co_return;
      Logf("session %s: switching to %s", sid8.c_str(), codec.c_str());
    }

    if (r.h264Trouble) {
      settings->forceKey.store(true);  // the picture never went out
      // A few failed frames in a row mean the encoder will not recover; neither will a missing one.
      if (*r.h264Trouble == H264Stage::Outcome::kEncodeFailed && r.h264FailuresInARow < kMaxEncodeFailures) {
        Logf("h264 encode: %s", r.h264Err.text().c_str());
        continue;
      }
      if (*r.h264Trouble == H264Stage::Outcome::kEncodeFailed) Logf("h264 encode: %s", r.h264Err.text().c_str());
      Logf("h264 encoder: %s; falling back to JPEG", r.h264Err.text().c_str());
      if (!(co_await sink->SendJSON(codecMsg("jpeg"))).has_value()) co_return;
      codec = "jpeg";
      window = 2;
      h264 = false;  // the source drops its encoder at the next round
      adaptive = false;  // and stays on JPEG for the rest of the session
      continue;
    }

    Clock::time_point encodedAt = r.encoded;
    if (r.send && h264) {
      seq++;
      if (!(co_await sink->Send(kKindH264, r.h264Body)).has_value()) co_return;
    } else if (r.send) {
      seq++;
      Status sent = co_await sendTiles(*sink, enc, pool, seq, r.pic, r.rects, settings->quality.load(), &encodedAt);
      if (!sent.has_value()) co_return;
      // A tile that did not encode went out empty; repaint everything next round.
      if (enc.Failures() > 0) settings->forceKey.store(true);
    }
    if (r.send && trace) {
      trace->Mark(seq, "change", r.changeSeen);
      trace->Mark(seq, "captured", r.captured);
      trace->Mark(seq, "encoded", encodedAt);
      trace->Mark(seq, "sent", Clock::now());
    }
  }
}

}  // namespace corvane
