#include "video/stream_loop.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/log.h"
#include "core/streamed_display.h"
#include "video/frame_format.h"
#include "video/lock_frame.h"
#include "video/rects.h"

namespace corvane {
namespace {

// The capturer's own thread: the capturer is made, used, closed and destroyed there, because a
// window-system connection belongs to one thread.
class CaptureThread {
 public:
  explicit CaptureThread(std::function<std::unique_ptr<Capturer>()> make) : thread_(1) {
    asio::post(thread_.pool(), [this, make = std::move(make)] { cap_ = make(); });
  }
  ~CaptureThread() {
    asio::post(thread_.pool(), [this] {
      if (atExit) atExit();
      if (cap_) cap_->Close();
      cap_.reset();
    });
    // thread_ is destroyed first (members in reverse order): it finishes the queue, then joins.
  }
  // Runs f(Capturer*) on the capture thread; the awaiting coroutine resumes on its own executor.
  template <typename F>
  auto Run(F f) {
    return thread_.Run([this, f = std::move(f)]() mutable { return f(cap_.get()); });
  }

 private:
  std::unique_ptr<Capturer> cap_;
  WorkerPool thread_;

 public:
  std::function<void()> atExit;  // runs on the capture thread before the capturer closes
};

// What the loop keeps from round to round.
struct LoopState {
  uint32_t seq = 0;                   // last frame sent
  std::vector<uint8_t> prev;          // pixel bytes of the last picture sent
  bool havePrev = false;
  int lastDisplay = -1;
  std::optional<Image> lock;          // cached lock picture
  std::string lastName;               // last "capture" name sent
  Cursor lastCursor{0, 0, "", false}; // last "cur" sent
  std::optional<Clock::time_point> lastErrLog;
  std::vector<RectT> rects;           // this round's rectangles (capacity reused)
  bool h264 = false;                  // the codec is H.264 (set by the loop, read on the capture thread)
  std::unique_ptr<H264Stage> stage;   // the H.264 encoder, used on the capture thread only
};

struct Round {
  Clock::time_point start;  // when this round began (pacing counts from here)
  bool failed = false;
  Error err;
  int displayIndex = 0;
  std::string name;
  Cursor cursor;
  bool send = false;  // rects holds the rectangles of pic to send (H.264: the stage holds the body)
  ImageView pic;
  bool force = false;
  // H.264: what became of this round's picture when it did not go out.
  std::optional<H264Stage::Outcome> h264Trouble;
  Error h264Err;
};

// H.264 frames that may fail in a row before the session gives H.264 up for JPEG.
constexpr int kMaxEncodeFailures = 3;

const Display& pickDisplay(const std::vector<Display>& ds, int idx) {
  static const Display kNone{};
  const Display* d = StreamedDisplayOf(ds, idx);
  return d ? *d : kNone;
}

// Capture, lock picture, pointer, skip rules and change detection; runs on the capture thread.
Round prepareRound(Capturer* cap, const StreamParams& p, LoopState& st) {
  StreamSettings& s = *p.settings;
  Round r;
  // The request for a full picture is taken first, and the display and hidden state right after it,
  // before the capture: a change of either stores the new state first and then asks for a full
  // picture, so a round that takes the request also sees the new state (and never spends it on a
  // whole picture of the old one). A round that fails hands the request on.
  bool forced = s.forceKey.exchange(false);
  auto failed = [&](Error e) {
    if (forced) s.forceKey.store(true);
    r.failed = true;
    r.err = std::move(e);
    return r;
  };
  const Display& d = pickDisplay(p.displays, s.display.load());
  const bool hidden = s.hidden.load();
  r.displayIndex = d.index;
  if (!cap) return failed(Unavailable("no capturer"));
  Result<Captured> got = cap->Capture(d);
  if (!got.has_value()) return failed(got.error());
  ImageView pic = got->image;
  bool unchanged = got->unchanged;
  if (hidden) {
    if (!st.lock || st.lock->width != pic.width || st.lock->height != pic.height) {
      st.lock = lockFrame(pic.width, pic.height);
    }
    pic = st.lock->view();
    unchanged = false;
  }
  if (pic.width > kMaxPictureSide || pic.height > kMaxPictureSide) return failed(InvalidArgument("picture too large"));
  r.name = cap->Name();
  r.cursor = cap->CursorState(d);

  const bool force = forced || d.index != st.lastDisplay;
  const bool sameSize = st.havePrev && st.prev.size() == pic.size();
  if (!force && (unchanged || (sameSize && std::memcmp(st.prev.data(), pic.pixels, pic.size()) == 0))) {
    return r;  // nothing to send
  }
  if (st.h264) {
    // The picture is encoded by the caller; its pixels become the previous ones only once encoded.
    r.pic = pic;
    r.force = force;
    r.send = true;
    return r;
  }
  if (!force && sameSize) {
    diffRects(st.prev, pic, st.rects);
  } else {
    stripRects(pic.width, pic.height, st.rects);
  }
  // The copy is taken before the frame goes out; a failed send ends the loop, so no later round
  // compares against a picture the viewer never got.
  if (st.prev.size() != pic.size()) st.prev.resize(pic.size());
  std::memcpy(st.prev.data(), pic.pixels, pic.size());
  st.havePrev = true;
  r.pic = pic;
  r.send = !st.rects.empty();
  return r;
}

Duration frameInterval(const StreamSettings& s) {
  const int fps = std::max(1, int(s.maxFPS.load()));
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

// Encodes the round's picture as the next H.264 frame. A picture the encoder skipped counts as sent
// (nothing goes out); a failed one leaves the previous pixels as they were.
void encodeH264(const StreamParams& p, LoopState& st, Round& r) {
  const StreamSettings& s = *p.settings;
  if (!st.stage) st.stage = std::make_unique<H264Stage>(p.newH264Encoder);
  auto out = st.stage->Encode(r.pic, st.seq + 1, r.force, s.quality.load(), std::max(1, int(s.maxFPS.load())),
                              s.qualGen.load(), &r.h264Err);
  if (out == H264Stage::Outcome::kNoEncoder || out == H264Stage::Outcome::kEncodeFailed) {
    r.send = false;
    r.h264Trouble = out;
    return;
  }
  r.send = out == H264Stage::Outcome::kSent;
  if (st.prev.size() != r.pic.size()) st.prev.resize(r.pic.size());
  std::memcpy(st.prev.data(), r.pic.pixels, r.pic.size());
  st.havePrev = true;
}

// Runs rounds on the capture thread for as long as they have nothing to send or report, pacing them
// there, so that a static screen costs one thread wake-up per round instead of a trip through the I/O
// thread. Returns the first round that has something for the I/O thread (or fails, or sees the
// context cancelled).
Round nextRound(Capturer* cap, const StreamParams& p, LoopState& st, Clock::time_point start) {
  for (;;) {
    Round r = prepareRound(cap, p, st);
    r.start = start;
    if (r.send && st.h264) encodeH264(p, st, r);
    if (r.failed || r.send || r.h264Trouble || r.name != st.lastName || !(r.cursor == st.lastCursor) || p.ctx->Done()) return r;
    st.lastDisplay = r.displayIndex;
    const auto next = start + frameInterval(*p.settings);
    // Sleep in short slices so that a cancelled session is noticed quickly even at low frame rates.
    while (Clock::now() < next && !p.ctx->Done()) {
      std::this_thread::sleep_for(std::min<Duration>(next - Clock::now(), std::chrono::milliseconds(50)));
    }
    if (p.ctx->Done()) return r;
    start = Clock::now();
  }
}

// JSON bodies are built outside the coroutines: GCC 12 mishandles brace-initialised JSON inside them.
nlohmann::json codecMsg(const std::string& codec) { return {{"t", "codec"}, {"codec", codec}}; }
nlohmann::json captureMsg(const std::string& name) { return {{"t", "capture"}, {"name", name}}; }
nlohmann::json cursorMsg(const Cursor& c) {
  return {{"t", "cur"}, {"x", c.x}, {"y", c.y}, {"s", c.shape}, {"v", c.visible}};
}

}  // namespace

Task<Status> sendTiles(FrameSink& sink, TileEncoder& enc, WorkerPool& pool, uint32_t seq, const ImageView& img,
                       std::span<const RectT> rects, int quality) {
  const ImageView v = img;
  co_await pool.Run([&] { enc.Encode(v, rects, quality); });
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
  LoopState st;
  TileEncoder enc(pool);
  CaptureThread capture(p.newCapturer);
  // The encoder is closed where it works, not on the I/O thread (closing joins the library's threads).
  capture.atExit = [&st] { st.stage.reset(); };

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
  if (!(co_await sink->SendJSON(codecMsg(codec))).has_value()) co_return;
  Logf("session %s: streaming with %s", sid8.c_str(), codec.c_str());
  uint32_t window = codec == "h264" ? 3 : 2;
  st.h264 = codec == "h264";

  while (!ctx->Done()) {
    const auto start = Clock::now();

    // Credit: never more than `window` frames without acknowledgement.
    while (uint32_t(st.seq - settings->acked.load()) >= window) {
      asio::steady_timer t(ex, p.timings.creditRecheck);
      co_await (settings->wake.Wait() || t.async_wait(kUseAwaitable) || ctx->Wait());
      if (ctx->Done()) co_return;
    }

    Round r = co_await capture.Run([&](Capturer* c) { return nextRound(c, p, st, start); });
    if (ctx->Done()) break;
    if (r.failed) {
      const auto now = p.now();
      if (!st.lastErrLog || now - *st.lastErrLog > p.timings.captureLogEvery) {
        Logf("capture: %s", r.err.text().c_str());
        st.lastErrLog = now;
      }
      if (!(co_await SleepFor(p.timings.captureRetry, ctx)).has_value()) co_return;
      continue;
    }

    if (r.name != st.lastName) {
      if (!(co_await sink->SendJSON(captureMsg(r.name))).has_value()) co_return;
      st.lastName = r.name;
    }
    if (!(r.cursor == st.lastCursor)) {
      if (!(co_await sink->SendJSON(cursorMsg(r.cursor))).has_value()) co_return;
      st.lastCursor = r.cursor;
    }

    if (r.h264Trouble) {
      settings->forceKey.store(true);  // the picture never went out
      st.lastDisplay = r.displayIndex;
      // A few failed frames in a row mean the encoder will not recover; neither will a missing one.
      if (*r.h264Trouble == H264Stage::Outcome::kEncodeFailed && st.stage->failuresInARow() < kMaxEncodeFailures) {
        Logf("h264 encode: %s", r.h264Err.text().c_str());
        continue;
      }
      if (*r.h264Trouble == H264Stage::Outcome::kEncodeFailed) Logf("h264 encode: %s", r.h264Err.text().c_str());
      Logf("h264 encoder: %s; falling back to JPEG", r.h264Err.text().c_str());
      if (!(co_await sink->SendJSON(codecMsg("jpeg"))).has_value()) co_return;
      codec = "jpeg";
      window = 2;
      st.h264 = false;
      st.stage.reset();
      continue;
    }

    if (r.send && st.h264) {
      st.seq++;
      const auto& body = st.stage->body();
      if (!(co_await sink->Send(kKindH264, body)).has_value()) co_return;
    } else if (r.send) {
      st.seq++;
      Status sent = co_await sendTiles(*sink, enc, pool, st.seq, r.pic, st.rects, settings->quality.load());
      if (!sent.has_value()) co_return;
      // A tile that did not encode went out empty; repaint everything next round.
      if (enc.Failures() > 0) settings->forceKey.store(true);
    }
    st.lastDisplay = r.displayIndex;

    // Pacing from the round's start, so credit waits and capture time count against the interval.
    const auto interval = frameInterval(*settings);
    const auto elapsed = Clock::now() - r.start;
    if (elapsed < interval) {
      if (!(co_await SleepFor(interval - elapsed, ctx)).has_value()) co_return;
    }
  }
}

}  // namespace corvane
