// The stream loop against the fake screen and a recording sink, on a real I/O thread.
#include "video/stream_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "h264/h264.h"
#include "platform/fake/fake_screen.h"
#include "video/frame_format.h"
#include "video/frame_source.h"
#include "video/h264_stage.h"
#include "video/lock_frame.h"
#include "video_test_util.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::DecodeJPEG;
using testing::MaxDiff;

// Records every message; optionally acknowledges each frame end at once, or fails one kind of send.
class RecordingSink : public FrameSink {
 public:
  // One recorded message. The body is an owned copy, and the time is taken when the message is
  // stored, so tests can measure delays such as the wait for the codec.
  struct Msg {
    uint8_t kind;
    Bytes body;
    Clock::time_point at;
  };

  // The payload is copied into owned Bytes because the recorded message has to outlive this call
  // and the span it was given.
  Task<Status> Send(uint8_t kind, std::span<const uint8_t> payload) override {
    co_return record(kind, Bytes(payload.begin(), payload.end()));
  }
  // JSON is stored as its dumped text under kind 1, which is the kind jsonOf looks for when it
  // parses the messages back.
  Task<Status> SendJSON(const nlohmann::json& v) override { co_return record(1, ToBytes(v.dump())); }

  // Returns a snapshot made under the lock, so a test can walk it while the loop keeps sending.
  // Two calls in a row may therefore see different lists.
  std::vector<Msg> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }

  // Set this before Start(), as the pointer itself is read on the sending side. Left null, no
  // credit comes back by itself, and the loop stops after two JPEG or three H.264 frames until the
  // test calls Ack().
  std::shared_ptr<StreamSettings> ackTo;  // acknowledge every frame end and H.264 frame on this session
  // The value -1 equals no uint8_t kind, so by default nothing fails.
  int failKind = -1;                      // the first message of this kind fails (and is not recorded)

 private:
  // The order matters: a failing kind returns first, so it is neither acknowledged nor stored. The
  // acknowledgement parses the body before the body is moved into the list. The frame parsers'
  // results are dereferenced unchecked, so this relies on the loop sending well-formed messages.
  Status record(uint8_t kind, Bytes body) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kind == failKind) return Closed();
    if (kind == kKindFrameEnd && ackTo) ackTo->Ack(*ParseFrameEnd(body));
    if (kind == kKindH264 && ackTo) ackTo->Ack(ParseH264(body)->seq);
    msgs_.push_back({kind, std::move(body), Clock::now()});
    return Ok();
  }
  mutable std::mutex mu_;
  std::vector<Msg> msgs_;
};

// One JPEG picture update as the client would see it. Entries of rects and jpegs are pushed
// together, so jpegs[i] holds the pixels for rects[i]. A snapshot may end in the middle of a
// frame, in which case complete is still false and endSeq is 0.
struct Frame {
  FrameBegin begin;
  std::vector<RectT> rects;
  std::vector<Bytes> jpegs;
  uint32_t endSeq = 0;
  bool complete = false;
  Clock::time_point at;
};

// Picture messages grouped into frames; fails the test when the kinds do not follow begin/tiles/end.
std::vector<Frame> framesOf(const std::vector<RecordingSink::Msg>& msgs) {
  std::vector<Frame> out;
  bool open = false;
  for (const auto& m : msgs) {
    switch (m.kind) {
      case kKindFrameBegin:
        EXPECT_FALSE(open) << "frame begin inside a frame";
        out.push_back({});
        out.back().begin = *ParseFrameBegin(m.body);
        out.back().at = m.at;
        open = true;
        break;
      case kKindTile: {
        EXPECT_TRUE(open) << "tile outside a frame";
        // EXPECT_TRUE does not leave the function, so this break keeps out.back() from being used
        // on a list that may be empty.
        if (!open) break;
        auto t = *ParseTile(m.body);
        out.back().rects.push_back(t.rect);
        // Copied out because Frames() passes in a temporary message list that is gone once it
        // returns.
        out.back().jpegs.emplace_back(t.jpeg.begin(), t.jpeg.end());
        break;
      }
      case kKindFrameEnd:
        EXPECT_TRUE(open) << "frame end outside a frame";
        if (!open) break;
        out.back().endSeq = *ParseFrameEnd(m.body);
        out.back().complete = true;
        open = false;
        break;
      // JSON and H.264 messages are passed over and leave the open flag as it is, so a message of
      // another kind between two tiles does not count as breaking a frame.
      default:
        break;
    }
  }
  return out;
}

// Keeps sending order, which the tests use to compare the first and second message of a type. A
// JSON object without "t" yields null here and so does not match.
std::vector<nlohmann::json> jsonOf(const std::vector<RecordingSink::Msg>& msgs, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& m : msgs) {
    if (m.kind != 1) continue;
    auto j = nlohmann::json::parse(AsText(m.body));
    if (j["t"] == type) out.push_back(j);
  }
  return out;
}

// Polls every 2 ms from the test thread. The last call after the deadline counts a condition that
// became true during the final sleep. It reports failure through its return value, so callers wrap
// it in ASSERT_TRUE or EXPECT_TRUE.
template <typename Pred>
bool waitUntil(Pred p, std::chrono::milliseconds timeout = 5000ms) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

// Varied content so that JPEG tiles say something about where they came from.
Image picture(int w, int h, uint8_t seed) {
  // Red steps up every 8 columns and green every 8 rows, while the seed shifts red and sets blue.
  // With seed 5 the pixel at (100, 100) is {17, 12, 15}, since 100 / 8 is 12.
  Image img = Image::Filled(w, h, {0, 0, 0}, PixelFormat::kBGRX);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img.Set(x, y, {uint8_t(x / 8 + seed), uint8_t(y / 8), uint8_t(seed * 3)});
  return img;
}

// The index counts from 0 but the name from 1, so index 0 is "Display 1" and is the primary one. x
// and y place the display on the desktop, which matters for pointer positions.
Display display(int index, int x, int y, int w, int h) {
  Display d;
  d.index = index;
  d.name = "Display " + std::to_string(index + 1);
  d.x = x, d.y = y, d.w = w, d.h = h;
  d.primary = index == 0;
  return d;
}

// Runs streamLoop on an I/O thread while the test drives it through settings, screen and ctx and
// reads the result from sink. Set everything up before Start(), which hands the loop a copy of
// params. A test that runs a second loop needs fresh settings, sink and context, and must reset
// done, because a finished run leaves the context cancelled and done true.
class StreamLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<StreamSettings>(io.executor());
    settings->maxFPS = 60;
    ctx = Context::Root(io.executor());
    params.sid = "0123456789abcdef";
    params.displays = {display(0, 0, 0, 320, 200)};
    params.settings = settings;
    params.sink = sink;
    params.ctx = ctx;
    // The lambda holds its own pointer to the current screen. Replacing the screen member later
    // does not reach it, so tests that make a new screen assign newCapturer again.
    params.newCapturer = [s = screen] { return s->NewCapturer(); };
    // Without caps from the client the loop waits this long before it settles on JPEG, so a short
    // value keeps the tests quick.
    params.timings.codecWait = 20ms;
    params.timings.captureRetry = 5ms;
    screen->SetPicture(0, picture(320, 200, 1));
    SetLogCapture(&log_);
  }
  void TearDown() override {
    // The loop has to be finished before log_ is detached and the members it uses are destroyed.
    // Calling Stop() again after a test already did so is harmless, as done stays true.
    Stop();
    SetLogCapture(nullptr);
  }

  void Start() {
    // Copied again on each start, because tests replace these members after SetUp() has filled
    // params.
    params.settings = settings;
    params.sink = sink;
    params.ctx = ctx;
    // The lambda captures nothing and takes its data as arguments, since coroutine arguments live
    // in the coroutine frame while captures would go away with the temporary lambda. The flag is
    // set after streamLoop has returned, so done means the loop has finished its own cleanup.
    Spawn(io.executor(), [](StreamParams p, std::atomic<bool>* done) -> Task<void> {
      co_await streamLoop(std::move(p));
      done->store(true);
    }(params, &done));
  }
  void Stop() {
    ctx->Cancel();
    EXPECT_TRUE(waitUntil([&] { return done.load(); })) << "stream loop did not stop";
  }
  // The log so far; the logger does not touch it while we read.
  std::string Log() {
    SetLogCapture(nullptr);
    std::string copy = log_;
    SetLogCapture(&log_);
    return copy;
  }
  std::vector<Frame> Frames() const { return framesOf(sink->Messages()); }
  // Frames whose end has been sent.
  size_t FrameCount() const {
    auto frames = Frames();
    return size_t(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.complete; }));
  }

  // Declared first, so it is built before and destroyed after the members that hold settings and
  // contexts made on its executor.
  IoThread io;
  std::shared_ptr<fake::FakeScreen> screen = fake::FakeScreen::Create();
  std::shared_ptr<StreamSettings> settings;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ContextPtr ctx;
  StreamParams params;
  std::atomic<bool> done{false};
  std::string log_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

TEST_F(StreamLoopTest, WithoutCapsTheCodecIsJpegAfterTheWait) {
  params.timings.codecWait = 300ms;
  // Taken before the loop starts, so the 300 ms check below is a true lower bound, whatever time
  // the spawn itself takes.
  const auto start = Clock::now();
  Start();
  ASSERT_TRUE(waitUntil([&] { return !jsonOf(sink->Messages(), "codec").empty(); }));
  auto msgs = sink->Messages();
  EXPECT_EQ(nlohmann::json::parse(AsText(msgs[0].body)), (nlohmann::json{{"t", "codec"}, {"codec", "jpeg"}}));
  EXPECT_GE(msgs[0].at - start, 300ms);
  // The line is logged just after the message goes out.
  EXPECT_TRUE(waitUntil([&] { return countOf(Log(), "session 01234567: streaming with jpeg") >= 1; }));
  EXPECT_EQ(countOf(Log(), "session 01234567: streaming with jpeg"), 1u);
}

TEST_F(StreamLoopTest, CapsWithoutTheCodecLibraryChoosesJpegAtOnce) {
  // This wait is longer than the 5 s limit of waitUntil, so the test fails if the loop sits out
  // the wait instead of acting on the caps.
  params.timings.codecWait = 20s;
  settings->Caps(true);
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  auto codecs = jsonOf(sink->Messages(), "codec");
  ASSERT_EQ(codecs.size(), 1u);
  EXPECT_EQ(codecs[0]["codec"], "jpeg");
}

TEST_F(StreamLoopTest, H264WithoutAnEncoderFallsBackToJpeg) {
  params.timings.codecWait = 20s;
  // H.264 is reported as available but params gets no encoder factory, so the loop first announces
  // h264 and then has to announce jpeg.
  params.h264Available = [] { return true; };
  settings->Caps(true);
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  auto codecs = jsonOf(sink->Messages(), "codec");
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[0]["codec"], "h264");
  EXPECT_EQ(codecs[1]["codec"], "jpeg");
  EXPECT_EQ(countOf(Log(), "falling back to JPEG"), 1u);
  // The first JPEG frame is complete and numbered 1, although the static screen reports no change.
  auto f = Frames()[0];
  EXPECT_EQ(f.begin.seq, 1u);
  EXPECT_EQ(f.rects, (std::vector<RectT>{{0, 0, 320, 200}}));
}

TEST_F(StreamLoopTest, FirstFrameIsFullStripsThenOnlyChangedTiles) {
  params.displays = {display(0, 0, 0, 1920, 1080)};
  Image pic = picture(1920, 1080, 5);
  screen->SetPicture(0, pic);
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  Frame f = Frames()[0];
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.begin.seq, 1u);
  EXPECT_EQ(f.endSeq, 1u);
  EXPECT_EQ(f.begin.width, 1920);
  EXPECT_EQ(f.begin.height, 1080);
  // 1080 rows are four strips of 256 (1024 rows) and a last one of 56.
  EXPECT_EQ(f.rects, (std::vector<RectT>{{0, 0, 1920, 256}, {0, 256, 1920, 256}, {0, 512, 1920, 256},
                                         {0, 768, 1920, 256}, {0, 1024, 1920, 56}}));
  for (size_t i = 0; i < f.jpegs.size(); i++) {
    auto tile = DecodeJPEG(f.jpegs[i]);
    ASSERT_TRUE(tile.has_value());
    // JPEG is lossy, so each strip is compared with the source at its own offset within a
    // tolerance, not for equality.
    EXPECT_LE(MaxDiff(*tile, pic.view(), f.rects[i].x, f.rects[i].y), 40);
  }

  pic.Set(100, 100, {255, 255, 255});
  screen->SetPicture(0, pic);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
  f = Frames()[1];
  EXPECT_EQ(f.begin.seq, 2u);
  EXPECT_EQ(f.endSeq, 2u);
  // 100 / 64 is 1, so the changed pixel lies in the tile that starts at 64 in both directions.
  EXPECT_EQ(f.rects, (std::vector<RectT>{{64, 64, 64, 64}}));
  auto tile = DecodeJPEG(f.jpegs[0]);
  ASSERT_TRUE(tile.has_value());
  // Pixel 100 is at 100 - 64 = 36 inside the tile. Its red was 17 before the change. The limit is
  // well under 255 because JPEG blurs a single white pixel.
  EXPECT_GT(tile->view().At(36, 36).r, 150);  // the white pixel made it
}

TEST_F(StreamLoopTest, CreditWindowAllowsTwoUnacknowledgedFrames) {
  // Each capture differs and ackTo is unset, so the credit window is the one thing that can hold
  // the loop back here.
  screen->SetChangesEveryCapture(true);
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(FrameCount(), 2u);
  EXPECT_EQ(screen->Captures(), 2);  // no capture without credit

  // Frames 1 and 2 are out. Acknowledging 1 leaves one outstanding, which makes room for frame 3
  // alone.
  settings->Ack(1);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FrameCount(), 3u);

  // An acknowledgement covers the earlier frames as well: after Ack(3) nothing is outstanding, so
  // frames 4 and 5 both go out.
  settings->Ack(3);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 5; }));
  std::this_thread::sleep_for(200ms);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 5u);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(frames[i].begin.seq, i + 1);
}

TEST_F(StreamLoopTest, StaticScreenSendsNoPicturesWhilePointerMovesStillReport) {
  for (bool reportsUnchanged : {true, false}) {
    SCOPED_TRACE(reportsUnchanged ? "capturer reports unchanged" : "bytes compared");
    screen = fake::FakeScreen::Create();
    screen->SetPicture(0, picture(320, 200, 9));
    screen->SetReportsUnchanged(reportsUnchanged);
    screen->SetPointer(10, 20, "text");
    params.newCapturer = [s = screen] { return s->NewCapturer(); };
    settings = std::make_shared<StreamSettings>(io.executor());  // a new session starts afresh
    settings->maxFPS = 60;
    sink = std::make_shared<RecordingSink>();
    sink->ackTo = settings;
    ctx = Context::Root(io.executor());
    // Must be reset before Start(). Otherwise Stop() would return at once on the flag left by the
    // previous pass, with the new loop still running.
    done = false;
    Start();
    ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
    const int before = screen->Captures();
    screen->SetPointer(150, 60, "pointer");
    ASSERT_TRUE(waitUntil([&] { return jsonOf(sink->Messages(), "cur").size() >= 2; }));
    // Ten more captures of the same picture give the loop ample chance to send a frame it should
    // not. Stop() comes before the counts so that the sink no longer changes.
    ASSERT_TRUE(screen->WaitCaptures(before + 10, 5s));
    Stop();
    EXPECT_EQ(FrameCount(), 1u);
    auto curs = jsonOf(sink->Messages(), "cur");
    ASSERT_EQ(curs.size(), 2u);
    EXPECT_EQ(curs[0], (nlohmann::json{{"t", "cur"}, {"x", 10}, {"y", 20}, {"s", "text"}, {"v", true}}));
    EXPECT_EQ(curs[1], (nlohmann::json{{"t", "cur"}, {"x", 150}, {"y", 60}, {"s", "pointer"}, {"v", true}}));
  }
}

TEST_F(StreamLoopTest, CaptureNameIsSentWhenItChanges) {
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  screen->SetName("X11");
  ASSERT_TRUE(waitUntil([&] { return jsonOf(sink->Messages(), "capture").size() >= 2; }));
  // The name stays the same for five further captures, so a loop that repeated it with each
  // capture would show more than two messages.
  const int n = screen->Captures();
  ASSERT_TRUE(screen->WaitCaptures(n + 5, 5s));
  auto names = jsonOf(sink->Messages(), "capture");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"], "XShm");
  EXPECT_EQ(names[1]["name"], "X11");
}

TEST_F(StreamLoopTest, DisplaySwitchSendsTheOtherDisplayWhole) {
  params.displays = {display(0, 0, 0, 640, 480), display(1, 640, 0, 1280, 1024)};
  screen->SetPicture(0, picture(640, 480, 1));
  screen->SetPicture(1, picture(1280, 1024, 2));
  screen->SetPointer(700, 10);
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  // The 480 rows split into 256 and 224.
  EXPECT_EQ(Frames()[0].rects, (std::vector<RectT>{{0, 0, 640, 256}, {0, 256, 640, 224}}));
  settings->SelectDisplay(1, params.displays.size());
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
  Frame f = Frames()[1];
  EXPECT_EQ(f.begin.width, 1280);
  EXPECT_EQ(f.begin.height, 1024);
  EXPECT_EQ(f.rects, (std::vector<RectT>{{0, 0, 1280, 256}, {0, 256, 1280, 256}, {0, 512, 1280, 256},
                                         {0, 768, 1280, 256}}));
  // The pointer stays at desktop position 700, but positions are sent relative to the chosen
  // display. Display 1 starts at 640, so the switch alone changes x from 700 to 700 - 640 = 60 and
  // causes a second message.
  ASSERT_TRUE(waitUntil([&] { return jsonOf(sink->Messages(), "cur").size() >= 2; }));
  auto curs = jsonOf(sink->Messages(), "cur");
  EXPECT_EQ(curs[0]["x"], 700);  // outside display 0
  EXPECT_EQ(curs[1]["x"], 60);
}

// Monitors change during the session: the stream takes the new list at once; when the chosen display
// is gone it falls back to the first one, sent whole.
TEST_F(StreamLoopTest, ANewDisplayListIsStreamedAndAGoneSelectionFallsBackToTheFirst) {
  params.displays = {display(0, 0, 0, 640, 480), display(1, 640, 0, 320, 240)};
  screen->SetPicture(0, picture(640, 480, 1));
  screen->SetPicture(1, picture(320, 240, 2));
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  settings->SelectDisplay(1, 2);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
  EXPECT_EQ(Frames()[1].begin.width, 320);
  // Display 1 is removed; display 0 moves to x 600 and grows to 800x600.
  screen->SetPointer(700, 10);
  screen->SetPicture(0, picture(800, 600, 3));
  settings->SetDisplays({display(0, 600, 0, 800, 600)});
  EXPECT_EQ(settings->display.load(), 0);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 3; }));
  Frame f = Frames()[2];
  EXPECT_EQ(f.begin.width, 800);
  EXPECT_EQ(f.begin.height, 600);
  int covered = 0;
  for (const auto& r : f.rects) covered += r.w * r.h;
  EXPECT_EQ(covered, 800 * 600) << "the new layout's first picture is whole";
  // The pointer is given relative to the display where it now is.
  ASSERT_TRUE(waitUntil([&] {
    auto curs = jsonOf(sink->Messages(), "cur");
    return !curs.empty() && curs.back()["x"] == 100;
  })) << "pointer relative to the moved display";
}

// The choice arrives while the old display is being captured: the next picture is the new display,
// whole, not a whole picture of the old one first.
TEST_F(StreamLoopTest, DisplayChosenDuringACaptureSendsNoWholePictureOfTheOldOne) {
  params.displays = {display(0, 0, 0, 640, 480), display(1, 640, 0, 320, 240)};
  screen->SetPicture(0, picture(640, 480, 1));
  screen->SetPicture(1, picture(320, 240, 2));
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  std::atomic<bool> chosen{false};
  auto s = settings;
  const size_t n = params.displays.size();
  // The exchange lets the choice happen once, during the first capture of display 0 after the hook
  // is set. Settings and count are captured by value, while chosen is shared with the test body.
  screen->SetOnCapture([&chosen, s, n](int index) {
    if (index == 0 && !chosen.exchange(true)) s->SelectDisplay(1, n);
  });
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
  std::this_thread::sleep_for(100ms);  // room for a wrong extra picture to show up
  screen->SetOnCapture(nullptr);
  auto frames = Frames();
  ASSERT_TRUE(chosen.load());
  ASSERT_EQ(frames.size(), 2u);
  // The two displays differ in size, so the width tells which one the second frame shows.
  EXPECT_EQ(frames[1].begin.width, 320);
  EXPECT_EQ(frames[1].begin.height, 240);
}

// Damage limits what the loop compares, never what it sends: the same screens give the same frames
// whether the capturer reports damage (the fake's box of what changed) or cannot tell.
TEST_F(StreamLoopTest, DamageLimitedDiffingSendsTheSameRectanglesAsComparingEverything) {
  struct Step {
    const char* name;
    std::function<void(Image&)> edit;  // null: a full picture is requested instead
    std::vector<RectT> want;           // empty: no frame goes out
  };
  auto set = [](std::vector<std::pair<int, int>> px, Rgb c) {
    return [px, c](Image& img) {
      for (auto [x, y] : px) img.Set(x, y, c);
    };
  };
  const std::vector<Step> steps = {
      {"one pixel", set({{100, 100}}, {255, 255, 255}), {{64, 64, 64, 64}}},
      {"an area across tile edges", [](Image& img) {
         // Columns 200 to 263 touch the tiles at 192 and 256, giving runs 128 wide. Rows 10 to 139
         // touch the tile rows at 0, 64 and 128, and since rows do not merge this makes three
         // rectangles.
         for (int y = 10; y < 140; y++)
           for (int x = 200; x < 264; x++) img.Set(x, y, {0, 200, 0});
       }, {{192, 0, 128, 64}, {192, 64, 128, 64}, {192, 128, 128, 64}}},
      // The damage box spans most of the picture; only the two tiles that changed go out.
      {"two far corners of a box", [](Image& img) {
         // Pixel (639, 255) is in the tile at 9 * 64 = 576 and 3 * 64 = 192, the last tile of the
         // 640 x 256 picture.
         img.Set(100, 100, {9, 9, 9});
         img.Set(639, 255, {1, 1, 1});
       }, {{64, 64, 64, 64}, {576, 192, 64, 64}}},
      {"the same pixels set again", [](Image&) {}, {}},
      {"top-left pixel", set({{0, 0}}, {200, 0, 0}), {{0, 0, 64, 64}}},
      {"refresh", nullptr, {{0, 0, 640, 256}}},
      {"after the refresh", set({{320, 200}}, {3, 4, 5}), {{320, 192, 64, 64}}},
  };
  for (bool reportsDamage : {true, false}) {
    SCOPED_TRACE(reportsDamage ? "damage reported" : "damage unknown");
    if (reportsDamage == false) {
      // The first loop must end while ctx and done still belong to it. After that the second pass
      // gets a new session, so both passes start from a first full frame.
      Stop();
      screen = fake::FakeScreen::Create();
      settings = std::make_shared<StreamSettings>(io.executor());
      settings->maxFPS = 60;
      sink = std::make_shared<RecordingSink>();
      ctx = Context::Root(io.executor());
      done = false;
      params.newCapturer = [s = screen] { return s->NewCapturer(); };
    }
    screen->SetReportsDamage(reportsDamage);
    params.displays = {display(0, 0, 0, 640, 256)};
    // The steps edit this one picture in turn, so each expected list describes the difference from
    // the step before it.
    Image pic = picture(640, 256, 2);
    screen->SetPicture(0, pic);
    sink->ackTo = settings;
    Start();
    ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
    EXPECT_EQ(Frames()[0].rects, (std::vector<RectT>{{0, 0, 640, 256}}));
    // Counts the frames seen so far, which makes it the index of the next one. Steps that send
    // nothing leave it unchanged.
    size_t frames = 1;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const int capturesBefore = screen->Captures();
      if (step.edit) {
        step.edit(pic);
        screen->SetPicture(0, pic);
      } else {
        settings->RequestFull();
      }
      if (step.want.empty()) {
        // A few rounds see the picture and send nothing.
        ASSERT_TRUE(screen->WaitCaptures(capturesBefore + 3, 5s));
        EXPECT_EQ(FrameCount(), frames);
        continue;
      }
      ASSERT_TRUE(waitUntil([&] { return FrameCount() >= frames + 1; }));
      EXPECT_EQ(Frames()[frames].rects, step.want);
      frames++;
    }
  }
}

TEST_F(StreamLoopTest, HiddenScreenSendsOneLockPictureThenNothing) {
  screen->SetChangesEveryCapture(true);
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 3; }));
  settings->SetHidden(true);
  // Made at the display's size, so it can be compared pixel by pixel with the decoded frame.
  Image lock = lockFrame(320, 200);
  size_t lockAt = 0;
  ASSERT_TRUE(waitUntil([&] {
    auto frames = Frames();
    for (size_t i = 0; i < frames.size(); i++) {
      // Size alone does not identify the lock picture, since the first frame of the session is
      // also a single 320 x 200 rectangle. The decoded pixels decide.
      if (frames[i].rects != std::vector<RectT>{{0, 0, 320, 200}}) continue;
      auto tile = DecodeJPEG(frames[i].jpegs[0]);
      if (tile && MaxDiff(*tile, lock.view(), 0, 0) <= 40) {
        lockAt = i;
        return true;
      }
    }
    return false;
  }));
  // The screen keeps changing behind the lock; nothing more goes out.
  const int n = screen->Captures();
  ASSERT_TRUE(screen->WaitCaptures(n + 10, 5s));
  // Frames sent before the hiding took effect may vary in number, so the check is that the lock
  // picture is the last frame, not that the total is fixed.
  EXPECT_EQ(FrameCount(), lockAt + 1);

  settings->SetHidden(false);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= lockAt + 2; }));
  Frame back = Frames()[lockAt + 1];
  EXPECT_EQ(back.rects, (std::vector<RectT>{{0, 0, 320, 200}}));  // a full picture of the screen
  auto tile = DecodeJPEG(back.jpegs[0]);
  ASSERT_TRUE(tile.has_value());
  EXPECT_GT(MaxDiff(*tile, lock.view(), 0, 0), 40);
}

TEST_F(StreamLoopTest, CaptureErrorsAreLoggedOncePerPeriodAndRetried) {
  std::atomic<int64_t> skewSeconds{0};
  // The loop's clock is the real one plus an offset the test can move. The offset is atomic
  // because the test thread writes it while the loop reads it.
  params.now = [&] { return Clock::now() + std::chrono::seconds(skewSeconds.load()); };
  screen->FailCaptures(Error("boom"));
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(screen->WaitCaptures(10, 5s));
  EXPECT_EQ(countOf(Log(), "capture: boom"), 1u);
  // Jumping 11 s ahead starts a new logging period without a real wait. The ten or more failures
  // before it gave one line, and those after it add exactly one more.
  skewSeconds = 11;
  const int n = screen->Captures();
  ASSERT_TRUE(screen->WaitCaptures(n + 5, 5s));
  EXPECT_EQ(countOf(Log(), "capture: boom"), 2u);
  EXPECT_EQ(FrameCount(), 0u);

  screen->ClearFailure();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  // Failed captures used up no sequence number.
  EXPECT_EQ(Frames()[0].begin.seq, 1u);
}

TEST_F(StreamLoopTest, PacingKeepsToTheFrameRateCeiling) {
  settings->maxFPS = 20;
  screen->SetChangesEveryCapture(true);
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 12; }));
  // The screen changes faster than the frame rate, so every round is held back by the schedule and
  // moves it earlier by the catch-up: rounds start an interval less that apart, and a capture comes
  // right after its round's start; ten rounds span at least ten such intervals less the slack and
  // the delay of the first capture.
  const auto interval = 50ms;
  const auto least = interval - PacingCatchUp(interval);
  auto t = screen->CaptureTimes();
  ASSERT_GE(t.size(), 12u);
  EXPECT_GE(t[11] - t[1], 10 * least - PacingSlack(interval) - 20ms);
  for (size_t i = 2; i <= 11; i++) EXPECT_GE(t[i] - t[i - 1], 30ms) << "round " << i;
}

// A screen that changes exactly at the frame rate is taken as each change comes. One late change
// must not leave every later capture behind: a strict one-interval gap after each capture would
// keep the lateness for good, and the schedule catches up with the changes instead.
TEST_F(StreamLoopTest, CapturesFollowAScreenChangingAtTheFrameRateAgainAfterALateChange) {
  settings->maxFPS = 25;
  const auto interval = 40ms;
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  constexpr int kPaints = 60, kLate = 8;
  std::vector<Clock::time_point> painted;
  const auto t0 = Clock::now();
  for (int k = 0; k < kPaints; k++) {
    std::this_thread::sleep_until(t0 + k * interval + (k == kLate ? 24ms : 0ms));
    screen->SetPicture(0, picture(320, 200, uint8_t(k + 2)));
    painted.push_back(Clock::now());
  }
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 40; }));
  const auto t = screen->CaptureTimes();
  // The median of how long the paints from..to-1 waited for the captures that took them.
  auto medianLag = [&](int from, int to) {
    std::vector<Duration> lags;
    for (int k = from; k < to; k++) {
      auto c = std::lower_bound(t.begin(), t.end(), painted[k]);
      if (c != t.end()) lags.push_back(*c - painted[k]);
    }
    EXPECT_GE(lags.size(), size_t(to - from - 1));
    std::sort(lags.begin(), lags.end());
    return lags.empty() ? Duration::max() : lags[lags.size() / 2];
  };
  // Before the late change, and well after it. Kept behind, the later lag would be the earlier one
  // plus most of the late change's 24 ms; caught up, the two are alike. Compared with each other,
  // the check holds on a machine (or a sanitizer build) slow enough to make every lag long.
  const Duration before = medianLag(2, kLate);
  const Duration after = medianLag(30, kPaints - 1);
  EXPECT_LT(after, before + 12ms) << "the captures stayed behind the changes: "
                                  << std::chrono::duration<double, std::milli>(before).count() << " ms before, "
                                  << std::chrono::duration<double, std::milli>(after).count() << " ms after";
}

// At one frame a second a fixed tick would take a change up to a second late; the capture follows the
// damage instead once the last picture's interval is over.
TEST_F(StreamLoopTest, ACaptureFollowsDamageAtOnceWhenTheIntervalIsOver) {
  settings->maxFPS = 1;
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  // The round after the first picture finds nothing changed; from then on the source waits for damage.
  ASSERT_TRUE(screen->WaitCaptures(2, 5s));
  const auto changed = Clock::now();
  screen->SetPicture(0, picture(320, 200, 2));
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
  const auto t = screen->CaptureTimes();
  ASSERT_GE(t.size(), 3u);
  EXPECT_LT(t[2] - changed, 500ms) << "the change waited for the next tick";
}

// Damage that keeps coming (scripted from another thread, faster than the frame rate) is taken at the
// frame rate: every two pictures lie an interval apart, less at most the schedule's catch-up and slack.
TEST_F(StreamLoopTest, ScriptedDamageIsCapturedAtMostAtTheFrameRate) {
  struct Case {
    const char* name;
    int fps;
    std::chrono::milliseconds damageEvery;
  };
  const Case cases[] = {
      {"damage four times a frame at 20 fps", 20, 12ms},
      {"damage twice a frame at 10 fps", 10, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen = fake::FakeScreen::Create();
    screen->SetPicture(0, picture(320, 200, 1));
    params.newCapturer = [s = screen] { return s->NewCapturer(); };
    settings = std::make_shared<StreamSettings>(io.executor());
    settings->maxFPS = c.fps;
    sink = std::make_shared<RecordingSink>();
    sink->ackTo = settings;
    ctx = Context::Root(io.executor());
    done = false;
    std::atomic<bool> stop{false};
    std::thread painter([&, s = screen] {
      for (uint8_t seed = 2; !stop.load(); seed++) {
        s->SetPicture(0, picture(320, 200, seed));
        std::this_thread::sleep_for(c.damageEvery);
      }
    });
    Start();
    const bool enough = waitUntil([&] { return FrameCount() >= 8; });
    stop = true;
    painter.join();
    Stop();
    ASSERT_TRUE(enough);
    const auto t = screen->CaptureTimes();
    const auto frames = Frames();
    // The screen changes between any two captures, so the first captures are the frames' captures.
    ASSERT_GE(t.size(), frames.size());
    const auto interval = std::chrono::milliseconds(1000 / c.fps);
    // A capture lags its round's start by a little, more on a busy machine, hence the allowance (far
    // below the damage period, which would show as a fault).
    const auto least = interval - PacingCatchUp(interval) - PacingSlack(interval) - 8ms;
    for (size_t i = 1; i < frames.size(); i++) EXPECT_GE(t[i] - t[i - 1], least) << "picture " << i;
  }
}

TEST_F(StreamLoopTest, TheLoopEndsOnSendFailureOrCancelAndClosesItsCapturer) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "session cancelled" : "send failed");
    screen = fake::FakeScreen::Create();
    screen->SetPicture(0, picture(320, 200, 3));
    screen->SetChangesEveryCapture(true);
    params.newCapturer = [s = screen] { return s->NewCapturer(); };
    settings = std::make_shared<StreamSettings>(io.executor());
    settings->maxFPS = 60;
    sink = std::make_shared<RecordingSink>();
    sink->ackTo = settings;
    // Failing the tile stops the loop in the middle of a frame, after the frame begin has been
    // accepted.
    if (!cancel) sink->failKind = kKindTile;
    ctx = Context::Root(io.executor());
    done = false;
    Start();
    if (cancel) {
      ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 2; }));
      ctx->Cancel();
    }
    // In the send failure pass nothing has cancelled the context, so the loop has to end by
    // itself.
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(screen->Live(), 0);
    EXPECT_GE(screen->Closes(), 1);
    if (!cancel) {
      // The frame begin went out, its tile did not, and nothing followed.
      auto msgs = sink->Messages();
      EXPECT_EQ(msgs.back().kind, kKindFrameBegin);
      EXPECT_EQ(screen->Captures(), 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// H.264

// Encoders that report what they were asked to do: each picture becomes the bytes "frame <n>" (or
// nothing, or an error, as scripted), a key frame when it is the encoder's first or a forced one.
struct EncoderScript {
  std::mutex mu;
  std::vector<h264::Options> made;  // options of every encoder made
  int forced = 0;                   // ForceKeyframe calls
  int encodes = 0;
  bool refuse = false;          // making an encoder fails
  int failNext = 0;             // this many Encode calls fail
  bool skipAll = false;         // every picture is skipped
  int destroyed = 0;            // encoders released
  std::thread::id destroyedOn;  // the thread that released the last one
  // Pipelining: the blue value of each taken picture's pixel (5, 5), in the order encoded; takes so
  // far; and whether an encode under way holds until the next picture is taken (or `release`), or
  // until `release` alone. Encodes that ended with the next picture taken meanwhile count as
  // overlapped; cv wakes the held ones.
  std::vector<int> encodedMarks;
  int takes = 0;
  bool holdForNextTake = false;
  bool holdForRelease = false;
  bool release = false;
  std::chrono::milliseconds holdFor{5000};  // at most
  std::function<void()> onEncode;           // called as each encode begins, without the lock
  bool encoding = false;                    // an encode is under way
  int overlapped = 0;
  std::condition_variable cv;
};

class ScriptedEncoder final : public FrameEncoder {
 public:
  explicit ScriptedEncoder(std::shared_ptr<EncoderScript> s) : s_(std::move(s)) {}
  ~ScriptedEncoder() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->destroyed++;
    s_->destroyedOn = std::this_thread::get_id();
  }
  Result<int> Take(const ImageView& pic) override {
    const int mark = pic.width > 5 && pic.height > 5 ? pic.pixels[5 * pic.stride() + 5 * 4] : -1;
    std::lock_guard<std::mutex> lock(s_->mu);
    const int input = next_;
    marks_[input] = mark;
    next_ = 1 - input;
    takesAt_[input] = ++s_->takes;
    s_->cv.notify_all();
    return input;
  }
  Result<h264::Encoder::Frame> EncodeTaken(int input) override {
    if (s_->onEncode) s_->onEncode();
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->encodes++;
    s_->encoding = true;
    // Takes after this input's own: the next picture, however early it came (it may be taken before
    // this thread gets here).
    const int takesBefore = takesAt_[input];
    if (s_->holdForNextTake || s_->holdForRelease) {
      s_->cv.wait_for(lock, s_->holdFor,
                      [&] { return s_->release || (s_->holdForNextTake && s_->takes > takesBefore); });
    }
    if (s_->takes > takesBefore) s_->overlapped++;
    s_->encoding = false;
    if (s_->failNext > 0) {
      s_->failNext--;
      return Internal("EncodeFrame failed (-1)");
    }
    s_->encodedMarks.push_back(marks_[input]);
    h264::Encoder::Frame f;
    if (s_->skipAll) return f;
    out_ = ToBytes("frame " + std::to_string(++n_));
    f.data = out_;
    f.keyFrame = n_ == 1 || key_;
    key_ = false;
    return f;
  }
  void ForceKeyframe() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->forced++;
    key_ = true;
  }

 private:
  std::shared_ptr<EncoderScript> s_;
  Bytes out_;
  int n_ = 0;
  bool key_ = false;
  int marks_[2] = {-1, -1};
  int takesAt_[2] = {0, 0};  // the take count when each input was taken
  int next_ = 0;
};

class StreamH264Test : public StreamLoopTest {
 protected:
  void SetUp() override {
    StreamLoopTest::SetUp();
    params.timings.codecWait = 20s;
    params.h264Available = [] { return true; };
    params.overlapEncode = true;  // whatever this machine's processors
    params.newH264Encoder = [s = script](const h264::Options& o) -> Result<std::unique_ptr<FrameEncoder>> {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->refuse) return InvalidArgument("invalid size 0x0");
      s->made.push_back(o);
      return std::unique_ptr<FrameEncoder>(new ScriptedEncoder(s));
    };
    settings->Caps(true);
  }
  std::vector<H264Msg> Videos() {
    std::vector<H264Msg> out;
    msgs_ = sink->Messages();
    for (const auto& m : msgs_)
      if (m.kind == kKindH264) out.push_back(*ParseH264(m.body));
    return out;
  }
  std::string text(const H264Msg& m) { return std::string(m.data.begin(), m.data.end()); }
  std::shared_ptr<EncoderScript> script = std::make_shared<EncoderScript>();
  std::vector<RecordingSink::Msg> msgs_;  // keeps the bodies Videos() points into
};

TEST(H264Bitrate, FollowsTheQualityFactorsAndLimits) {
  struct Case {
    int w, h, fps, quality, want;
  };
  // The expected value is width x height x fps x factor, held between 500000 and 20000000. The
  // qualities sit at the edges of the steps: 35 gives 0.04, 36 and 45 give 0.08, 60 and 79 give
  // 0.10, and 80 gives 0.18. The 4K case would be 29859840 and is cut to the ceiling; the 640 x
  // 480 one would be 122880 and is raised to the floor.
  const Case cases[] = {
      {1920, 1080, 30, 60, 6220800},    // 0.10
      {1920, 1080, 60, 45, 9953280},    // 0.08 up to 45
      {1920, 1080, 10, 35, 829440},     // 0.04 up to 35
      {1000, 1000, 10, 36, 800000},     {1000, 1000, 10, 79, 1000000}, {1000, 1000, 10, 80, 1800000},
      {3840, 2160, 20, 85, 20000000},   // ceiling
      {640, 480, 10, 35, 500000},       // floor
      {1364, 768, 30, 60, 3142656},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(H264Bitrate(c.w, c.h, c.fps, c.quality), c.want) << c.w << "x" << c.h << " " << c.fps << " fps q" << c.quality;
  }
  // Half the processors, held between 1 and 4: 6 gives 3, 16 gives 4, and a count of 0 still gives
  // 1.
  for (auto [cpus, want] : {std::pair{0u, 1}, {1u, 1}, {2u, 1}, {6u, 3}, {8u, 4}, {16u, 4}}) {
    EXPECT_EQ(H264Threads(cpus), want) << cpus;
  }
}

TEST_F(StreamH264Test, NegotiatedStreamStartsWithAKeyFrameAtTheEvenSize) {
  // Odd on purpose: 321 x 201 must be cut to 320 x 200 in both the messages and the encoder
  // options.
  params.displays = {display(0, 0, 0, 321, 201)};
  screen->SetPicture(0, picture(321, 201, 1));
  screen->SetChangesEveryCapture(true);
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 3; }));
  auto codecs = jsonOf(sink->Messages(), "codec");
  ASSERT_EQ(codecs.size(), 1u);
  EXPECT_EQ(codecs[0]["codec"], "h264");
  EXPECT_EQ(FrameCount(), 0u) << "no JPEG frames";
  auto v = Videos();
  EXPECT_TRUE(v[0].keyFrame);
  EXPECT_FALSE(v[1].keyFrame);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(v[i].seq, i + 1);
    EXPECT_EQ(v[i].width, 320);
    EXPECT_EQ(v[i].height, 200);
    EXPECT_EQ(text(v[i]), "frame " + std::to_string(i + 1));
  }
  std::lock_guard<std::mutex> lock(script->mu);
  ASSERT_EQ(script->made.size(), 1u);
  EXPECT_EQ(script->made[0].width, 320);
  EXPECT_EQ(script->made[0].height, 200);
  EXPECT_EQ(script->made[0].bitrate, 500000);  // 320 x 200 x 60 x 0.10 is below the floor
  EXPECT_EQ(script->made[0].fps, 60.0f);
}

TEST_F(StreamH264Test, TheEncoderIsReleasedWhenTheLoopEnds) {
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 1; }));
  std::thread::id ioThread;
  // Runs a small coroutine on the executor to learn the id of the I/O thread, to compare it with
  // the thread that released the encoder.
  RunSync<void>(io.executor(), [](std::thread::id* id) -> Task<void> {
    *id = std::this_thread::get_id();
    co_return;
  }(&ioThread));
  // Stop before taking the lock: the encoder's destructor needs the same mutex, so holding it here
  // would keep the loop from finishing.
  Stop();
  std::lock_guard<std::mutex> lock(script->mu);
  EXPECT_EQ(script->destroyed, 1);
  EXPECT_NE(script->destroyedOn, ioThread) << "closing an encoder blocks; not on the I/O thread";
}

TEST_F(StreamH264Test, CreditWindowAllowsThreeUnacknowledgedFrames) {
  screen->SetChangesEveryCapture(true);
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Videos().size(), 3u);
  // Of the three frames sent, Ack(2) leaves frame 3 outstanding, so two more fit into the window
  // of three.
  settings->Ack(2);
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 5; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Videos().size(), 5u);
}

TEST_F(StreamH264Test, QualityChangeRebuildsTheEncoderWithTheNewBitrate) {
  params.displays = {display(0, 0, 0, 1920, 1080)};
  screen->SetPicture(0, picture(1920, 1080, 1));
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 1; }));
  settings->SetQuality(60, 30);
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  auto v = Videos();
  ASSERT_EQ(v.size(), 2u) << "a static screen sends one picture per change of settings";
  EXPECT_TRUE(v[1].keyFrame);
  EXPECT_EQ(text(v[1]), "frame 1") << "the first picture of a new encoder";
  std::lock_guard<std::mutex> lock(script->mu);
  ASSERT_EQ(script->made.size(), 2u);
  EXPECT_EQ(script->made[1].bitrate, 1920 * 1080 * 30 / 10);
  EXPECT_EQ(script->made[1].fps, 30.0f);
  // A new encoder starts with a key frame by itself, so the rebuild needs no forced one.
  EXPECT_EQ(script->forced, 0);
}

TEST_F(StreamH264Test, DisplaySwitchAndRefreshAskForKeyFrames) {
  // Both displays have the same size, so the switch can keep the encoder and has to force a key
  // frame instead.
  params.displays = {display(0, 0, 0, 640, 480), display(1, 640, 0, 640, 480)};
  screen->SetPicture(0, picture(640, 480, 1));
  screen->SetPicture(1, picture(640, 480, 2));
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 1; }));
  settings->SelectDisplay(1, 2);
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 2; }));
  settings->RequestFull();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 3; }));
  auto v = Videos();
  EXPECT_TRUE(v[1].keyFrame);
  EXPECT_TRUE(v[2].keyFrame);
  EXPECT_EQ(text(v[2]), "frame 3") << "same size and quality: the encoder is kept";
  std::lock_guard<std::mutex> lock(script->mu);
  EXPECT_EQ(script->made.size(), 1u);
  EXPECT_EQ(script->forced, 2);
}

TEST_F(StreamH264Test, AnEncoderThatCannotBeMadeSendsTheSessionToJpeg) {
  script->refuse = true;
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  auto codecs = jsonOf(sink->Messages(), "codec");
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[0]["codec"], "h264");
  EXPECT_EQ(codecs[1]["codec"], "jpeg");
  EXPECT_EQ(countOf(Log(), "h264 encoder: invalid size 0x0; falling back to JPEG"), 1u);
  EXPECT_TRUE(Videos().empty());
  Frame f = Frames()[0];
  EXPECT_EQ(f.begin.seq, 1u);
  EXPECT_EQ(f.rects, (std::vector<RectT>{{0, 0, 320, 200}}));
}

TEST_F(StreamH264Test, AFailedFrameRebuildsTheEncoderAndRepeatedFailuresFallBack) {
  script->failNext = 1;
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 1; }));
  auto v = Videos();
  EXPECT_EQ(v[0].seq, 1u) << "the failed picture took no number";
  EXPECT_TRUE(v[0].keyFrame);
  EXPECT_EQ(countOf(Log(), "h264 encode: EncodeFrame failed (-1)"), 1u);
  {
    // The inner block releases the mutex before the wait below, as the encoder needs it to go on.
    std::lock_guard<std::mutex> lock(script->mu);
    EXPECT_EQ(script->made.size(), 2u);
    script->failNext = 100;
  }
  // The screen has been static so far. Without new changes there would be nothing to encode and so
  // no further failures.
  screen->SetChangesEveryCapture(true);
  ASSERT_TRUE(waitUntil([&] { return FrameCount() >= 1; }));
  auto codecs = jsonOf(sink->Messages(), "codec");
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[1]["codec"], "jpeg");
  // One failure from the first picture and three more after the good one, at which point the loop
  // gives up on H.264.
  EXPECT_EQ(countOf(Log(), "h264 encode: EncodeFrame failed (-1)"), 4u);
  EXPECT_EQ(Frames()[0].begin.seq, 2u) << "one counter for both codecs";
}

TEST_F(StreamH264Test, SkippedPicturesSendNothingAndTakeNoNumber) {
  script->skipAll = true;
  screen->SetChangesEveryCapture(true);
  Start();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(script->mu);
    // Five pictures without an acknowledgement are more than the window of three, so skipped
    // pictures use no credit either.
    return script->encodes >= 5;
  }));
  EXPECT_TRUE(Videos().empty());
  {
    std::lock_guard<std::mutex> lock(script->mu);
    script->skipAll = false;
  }
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 1; }));
  EXPECT_EQ(Videos()[0].seq, 1u);
}

// A picture whose pixel (5, 5) carries a number.
Image numbered(int n) {
  Image img = picture(320, 200, 1);
  img.Set(5, 5, {0, 0, uint8_t(n)});
  return img;
}

TEST_F(StreamH264Test, WhileAPictureEncodesTheNextIsTakenAndEveryPictureGoesOutInOrder) {
  // Each encode ends only once the next picture has been taken (converted) meanwhile.
  script->holdForNextTake = true;
  // The screen shows picture 1, and the next picture each time an encode begins.
  screen->SetPicture(0, numbered(1));
  script->onEncode = [s = screen, n = std::make_shared<int>(1)] { s->SetPicture(0, numbered(++*n)); };
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 8; }));
  const size_t seen = Videos().size();
  {
    std::lock_guard<std::mutex> lock(script->mu);
    script->release = true;
  }
  script->cv.notify_all();
  Stop();
  auto v = Videos();
  std::lock_guard<std::mutex> lock(script->mu);
  ASSERT_GE(script->encodedMarks.size(), v.size());
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_EQ(v[i].seq, i + 1);
    EXPECT_EQ(text(v[i]), "frame " + std::to_string(i + 1));
    // Every captured picture was encoded, once, in the order taken.
    EXPECT_EQ(script->encodedMarks[i], int(i + 1)) << "frame " << i + 1;
  }
  EXPECT_TRUE(v[0].keyFrame);
  EXPECT_FALSE(v[1].keyFrame);
  // Each of them overlapped the next picture's capture and conversion.
  EXPECT_GE(script->overlapped, int(seen));
  EXPECT_EQ(script->made.size(), 1u);
}

TEST_F(StreamH264Test, WithoutOverlapNoPictureIsTakenWhileOneEncodes) {
  params.overlapEncode = false;
  // An encode holds for a next picture (at most 30 ms); none may come while it runs.
  script->holdForNextTake = true;
  script->holdFor = 30ms;
  screen->SetPicture(0, numbered(1));
  script->onEncode = [s = screen, n = std::make_shared<int>(1)] { s->SetPicture(0, numbered(++*n)); };
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 4; }));
  Stop();
  auto v = Videos();
  std::lock_guard<std::mutex> lock(script->mu);
  EXPECT_EQ(script->overlapped, 0);
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_EQ(v[i].seq, i + 1);
    EXPECT_EQ(script->encodedMarks[i], int(i + 1)) << "frame " << i + 1;
  }
}

TEST_F(StreamH264Test, CancelledDuringAnEncodeTheLoopEndsAfterItAndReleasesEverything) {
  screen->SetChangesEveryCapture(true);
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 2; }));
  {
    std::lock_guard<std::mutex> lock(script->mu);
    script->holdForRelease = true;
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(script->mu);
    return script->encoding;
  })) << "no encode under way";
  ctx->Cancel();
  int encodes = 0;
  {
    std::lock_guard<std::mutex> lock(script->mu);
    encodes = script->encodes;
    script->release = true;
  }
  script->cv.notify_all();
  ASSERT_TRUE(waitUntil([&] { return done.load(); })) << "the loop did not end after the encode";
  std::lock_guard<std::mutex> lock(script->mu);
  EXPECT_EQ(script->encodes, encodes) << "nothing encoded after the cancel";
  EXPECT_EQ(script->destroyed, 1);
  EXPECT_EQ(screen->Live(), 0) << "the capturer is gone";
  EXPECT_GE(screen->Closes(), 1);
}

TEST_F(StreamH264Test, TheCodecLibraryEncodesAnnexBKeyFrames) {
  ASSERT_TRUE(h264::Load(h264::kSystemLibrary).has_value());
  // Replaces the scripted factory from SetUp(), so this test runs the real codec library, which
  // must be installed for the load above to succeed.
  params.newH264Encoder = LibraryEncoders();
  params.displays = {display(0, 0, 0, 1365, 768)};
  screen->SetPicture(0, picture(1365, 768, 4));
  sink->ackTo = settings;
  Start();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 1; }));
  settings->RequestFull();
  ASSERT_TRUE(waitUntil([&] { return Videos().size() >= 2; }));
  auto v = Videos();
  for (const auto& m : {v[0], v[1]}) {
    EXPECT_TRUE(m.keyFrame);
    EXPECT_EQ(m.width, 1364);
    EXPECT_EQ(m.height, 768);
    ASSERT_GE(m.data.size(), 5u);
    // The four bytes 0, 0, 0, 1 are the Annex B start code that comes before a NAL unit.
    EXPECT_EQ(Bytes(m.data.begin(), m.data.begin() + 4), (Bytes{0, 0, 0, 1}));
  }
  // The body of a key frame at 1364 x 768: flags, sequence number, width, height.
  auto raw = sink->Messages();
  // JSON such as the codec message is sent earlier, so the first H.264 message has to be searched
  // for.
  auto it = std::find_if(raw.begin(), raw.end(), [](const auto& m) { return m.kind == kKindH264; });
  ASSERT_NE(it, raw.end());
  // Numbers are big-endian: the sequence number takes four bytes, then 0x0554 is 5 * 256 + 84 =
  // 1364 and 0x0300 is 768. The leading 0x01 is the flags byte of a key frame.
  EXPECT_EQ(Bytes(it->body.begin(), it->body.begin() + 9), (Bytes{0x01, 0, 0, 0, 1, 0x05, 0x54, 0x03, 0x00}));
}

// ---------------------------------------------------------------------------------------------------
// Adaptive codec

// What went out, in order: codec switches and frames (a JPEG frame by its rectangles, an H.264 frame by
// its key flag).
struct Sent {
  std::string what;  // "codec", "jpeg" or "h264"
  std::string codec;
  std::vector<RectT> rects;
  bool key = false;
};

std::vector<Sent> timeline(const std::vector<RecordingSink::Msg>& msgs) {
  std::vector<Sent> out;
  for (const auto& m : msgs) {
    if (m.kind == 1) {
      auto j = nlohmann::json::parse(AsText(m.body));
      if (j["t"] == "codec") out.push_back({"codec", j["codec"], {}, false});
    } else if (m.kind == kKindFrameBegin) {
      out.push_back({"jpeg", "", {}, false});
    } else if (m.kind == kKindTile) {
      auto t = ParseTile(m.body);
      if (t.has_value() && !out.empty()) out.back().rects.push_back(t->rect);
    } else if (m.kind == kKindH264) {
      out.push_back({"h264", "", {}, ParseH264(m.body)->keyFrame});
    }
  }
  return out;
}

class StreamAdaptiveTest : public StreamH264Test {
 protected:
  void SetUp() override {
    StreamH264Test::SetUp();
    params.adaptive = true;
    params.adaptiveRule = {.window = 10, .busyArea = 0.3, .upBusy = 6, .downBusy = 1, .dwell = 0ms};
    sink->ackTo = settings;
  }
  // Each capture plays the next step of the script: 's' changes one small square, 'W' the whole
  // picture, '.' nothing. After the script the screen stays still.
  void Play(std::string script) {
    screen->SetOnCapture([this, script, step = std::make_shared<size_t>(0)](int) {
      const size_t i = (*step)++;
      if (i >= script.size() || script[i] == '.') return;
      if (script[i] == 'W') {
        current = picture(320, 200, uint8_t(10 + i));
      } else {
        for (int y = 0; y < 20; y++)
          for (int x = 0; x < 20; x++) current.Set(100 + x, 60 + y, {uint8_t(i * 7), uint8_t(i), 99});
      }
      screen->SetPicture(0, current);
    });
  }
  Image current = picture(320, 200, 1);
};

TEST_F(StreamAdaptiveTest, SwitchesOnTheAreaRuleNotOnOneNoisyFrameAndBack) {
  // Typing with one full-screen flash, then a long scroll, then a still screen.
  const std::string script = std::string(12, 's') + "W" + std::string(12, 's') + std::string(20, 'W');
  Play(script);
  Start();
  ASSERT_TRUE(waitUntil([&] {
    auto c = jsonOf(sink->Messages(), "codec");
    return c.size() >= 3;
  }, 10000ms)) << "no switch to H.264 and back";
  Stop();
  const auto t = timeline(sink->Messages());
  std::vector<std::string> codecs;
  for (const auto& e : t)
    if (e.what == "codec") codecs.push_back(e.codec);
  ASSERT_EQ(codecs, (std::vector<std::string>{"jpeg", "h264", "jpeg"})) << "no flapping";

  const RectT whole{0, 0, 320, 200};
  size_t i = 1;
  ASSERT_EQ(t[i].what, "jpeg");
  EXPECT_EQ(t[i].rects, std::vector<RectT>{whole}) << "the first picture";
  // JPEG until the switch: small tiles, the flash's whole picture once, and the scroll's first
  // upBusy - 1 pictures (the window holds the flash no more by then).
  int wholeFrames = 0, smallFrames = 0;
  for (i = 2; t[i].what == "jpeg"; i++) {
    if (ChangedFraction(t[i].rects, 320, 200) == 1.0) wholeFrames++;
    else smallFrames++;
  }
  EXPECT_EQ(smallFrames, 23);  // the first picture took the script's first step
  EXPECT_EQ(wholeFrames, 1 + 5);
  // The switch: the codec message, then a key frame.
  ASSERT_EQ(t[i].what, "codec");
  EXPECT_EQ(t[i].codec, "h264");
  ASSERT_EQ(t[i + 1].what, "h264");
  EXPECT_TRUE(t[i + 1].key) << "a switch to H.264 starts with a key frame";
  size_t h264Frames = 0;
  for (i++; t[i].what == "h264"; i++) h264Frames++;
  // The rest of the scroll went out as H.264 (no frame for the still rounds).
  EXPECT_EQ(h264Frames, 20u - 5u);
  // Back to JPEG on the still screen: the whole picture, exactly the screen's.
  ASSERT_EQ(t[i].what, "codec");
  EXPECT_EQ(t[i].codec, "jpeg");
  ASSERT_EQ(t[i + 1].what, "jpeg");
  EXPECT_EQ(t[i + 1].rects, std::vector<RectT>{whole}) << "a switch to JPEG repaints everything";
  EXPECT_EQ(i + 2, t.size()) << "a still screen sends nothing more";
  auto frames = Frames();
  const Frame& last = frames.back();
  ASSERT_EQ(last.jpegs.size(), 1u);
  auto img = DecodeJPEG(last.jpegs[0]);
  ASSERT_TRUE(img.has_value());
  EXPECT_LE(MaxDiff(*img, current.view(), 0, 0), 40) << "the repaint shows the screen as it is";
  EXPECT_EQ(countOf(Log(), "switching to h264"), 1u);
}

TEST_F(StreamAdaptiveTest, WithEncodesOverlappingTheNextCaptureEverySwitchToH264StartsWithAKeyFrame) {
  // While `moving`, the whole screen changes at every capture and as each encode begins, and every
  // encode ends only once the next picture has been taken (or after a while, when none comes).
  std::atomic<bool> moving{true};
  // The screen keeps the callback, so the callback must not keep the screen (a cycle never freed).
  auto paint = [s = screen.get(), &moving, n = std::make_shared<std::atomic<int>>(0)] {
    if (moving) s->SetPicture(0, picture(320, 200, uint8_t(++*n)));
  };
  screen->SetOnCapture([paint](int) { paint(); });
  {
    std::lock_guard<std::mutex> lock(script->mu);
    script->holdForNextTake = true;
    script->holdFor = 300ms;
    script->onEncode = paint;
  }
  auto codecs = [&] {
    std::vector<std::string> out;
    for (const auto& c : jsonOf(sink->Messages(), "codec")) out.push_back(c["codec"]);
    return out;
  };
  auto overlapped = [&] {
    std::lock_guard<std::mutex> lock(script->mu);
    return script->overlapped;
  };
  Start();
  for (size_t round = 0; round < 2; round++) {
    ASSERT_TRUE(waitUntil([&] { return codecs().size() >= 2 + 2 * round; }, 10000ms)) << "round " << round;
    const int before = overlapped();
    ASSERT_TRUE(waitUntil([&] { return overlapped() >= before + 4; }, 10000ms)) << "encodes overlap captures";
    moving = false;
    ASSERT_TRUE(waitUntil([&] { return codecs().size() >= 3 + 2 * round; }, 10000ms)) << "back to JPEG";
    moving = true;
  }
  {
    std::lock_guard<std::mutex> lock(script->mu);
    script->release = true;
  }
  script->cv.notify_all();
  Stop();
  EXPECT_EQ(codecs(), (std::vector<std::string>{"jpeg", "h264", "jpeg", "h264", "jpeg"}));
  const auto t = timeline(sink->Messages());
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i].what != "codec") continue;
    ASSERT_LT(i + 1, t.size());
    if (t[i].codec == "h264") {
      ASSERT_EQ(t[i + 1].what, "h264") << "entry " << i;
      EXPECT_TRUE(t[i + 1].key) << "a switch to H.264 starts with a key frame (entry " << i << ")";
    } else if (i > 0) {
      ASSERT_EQ(t[i + 1].what, "jpeg") << "entry " << i;
      EXPECT_EQ(t[i + 1].rects, (std::vector<RectT>{{0, 0, 320, 200}})) << "a switch to JPEG repaints everything";
    }
  }
  // Frame numbers run on across the switches, whatever was taken ahead.
  auto v = Videos();
  for (size_t i = 1; i < v.size(); i++) {
    if (v[i].seq != v[i - 1].seq + 1) {
      EXPECT_TRUE(v[i].keyFrame) << "a gap in the numbers comes only with a switch";
    }
  }
}

TEST_F(StreamAdaptiveTest, ViewersWithoutH264OrAFixedChoiceNeverSwitch) {
  struct Case {
    const char* name;
    bool caps;
    bool adaptive;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"viewer without H.264", false, true, {"jpeg"}},
      {"H.264 chosen for the session", true, false, {"h264"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen = fake::FakeScreen::Create();
    screen->SetPicture(0, current);
    params.newCapturer = [s = screen] { return s->NewCapturer(); };
    params.adaptive = c.adaptive;
    params.timings.codecWait = c.caps ? 20s : 20ms;
    settings = std::make_shared<StreamSettings>(io.executor());
    settings->maxFPS = 60;
    if (c.caps) settings->Caps(true);
    sink = std::make_shared<RecordingSink>();
    sink->ackTo = settings;
    ctx = Context::Root(io.executor());
    done = false;
    Play(std::string(30, 'W'));
    Start();
    ASSERT_TRUE(screen->WaitCaptures(31, 5000ms));
    Stop();
    auto codecs = jsonOf(sink->Messages(), "codec");
    std::vector<std::string> got;
    for (const auto& j : codecs) got.push_back(j["codec"]);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace corvane
