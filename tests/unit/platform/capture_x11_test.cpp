// The x11 capture backend against private Xvfb servers.
#include "platform/x11/capture_x11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "x11_painter.h"
#include "xvfb_server.h"
#undef Status

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Painter;
using testing::XvfbServer;

// Coordinates are screen pixels, and nothing is checked here, so tests can also build an empty
// display or one that hangs over the screen's edge.
Display rect(int x, int y, int w, int h) {
  Display d;
  d.name = "test";
  d.x = x, d.y = y, d.w = w, d.h = h;
  return d;
}

// Each channel wraps at 256, so the picture repeats every 256 pixels both ways, yet neighbouring
// pixels differ: a picture shifted by one pixel or row shows up at once. For example, pixel (100,
// 60) gets 300 mod 256 = 44, again 44, and 100 ^ 60 = 88.
Image pattern(int w, int h) {
  Image img = Image::Filled(w, h, {0, 0, 0}, PixelFormat::kBGRX);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img.Set(x, y, {uint8_t(x * 3), uint8_t(y * 5), uint8_t(x ^ y)});
  return img;
}

// Number of pixels of `img` (at offset ox, oy of the view) that differ from the view.
int mismatches(const ImageView& v, int ox, int oy, const Image& img) {
  // Pixels are compared as colours through At, so the two pictures may differ in pixel format.
  // There is no bounds check: the caller keeps ox + width and oy + height inside the view.
  int bad = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) bad += !(v.At(ox + x, oy + y) == img.view().At(x, y));
  return bad;
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// The server is not started in SetUp, because each test picks its own extensions and depth, and
// some start a fresh server for every case of a loop.
class X11CaptureTest : public ::testing::Test {
 protected:
  // `extra` holds server arguments, such as {"-extension", "DAMAGE"} to run without that
  // extension. The server comes first because the painter connects to it by name.
  void StartServer(std::vector<std::string> extra = {}, int depth = 24) {
    std::string err;
    server = XvfbServer::Start(1280, 800, depth, extra, &err);
    ASSERT_TRUE(server) << err;
    painter = std::make_unique<Painter>(server->Name());
    ASSERT_TRUE(painter->ok());
  }
  // The display name is overwritten whatever the options say, so a capturer made here reads the
  // private server; the other options, such as a fake clock, pass through.
  std::unique_ptr<x11::X11Capturer> NewCap(x11::X11CaptureOptions opt = {}) {
    opt.displayName = server->Name();
    return x11::NewX11Capturer(std::move(opt));
  }
  // The painter goes first, as it is a client of the server. Looping tests call this after each
  // case and the framework calls it once more at the end, which does nothing on the pointers
  // already reset.
  void TearDown() override {
    painter.reset();
    server.reset();
  }

  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<Painter> painter;
};

TEST_F(X11CaptureTest, PicturesAreWhatWasPainted) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    // The expected Name() after a capture. Only missing shared memory changes it; losing damage
    // tracking affects how changes are noticed, not how pixels are read.
    const char* method;
  };
  const Case cases[] = {
      {"all extensions", {}, "XShm"},
      {"no shared memory", {"-extension", "MIT-SHM"}, "X11"},
      {"no damage tracking", {"-extension", "DAMAGE"}, "XShm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.extra);
    Image pat = pattern(200, 100);
    painter->Put(100, 50, pat);
    auto cap = NewCap();

    auto full = cap->Capture(rect(0, 0, 1280, 800));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_FALSE(full->unchanged);
    EXPECT_EQ(full->image.width, 1280);
    EXPECT_EQ(full->image.height, 800);
    // The display starts at the screen's origin, so the pattern is looked for where it was
    // painted, at (100, 50).
    EXPECT_EQ(mismatches(full->image, 100, 50, pat), 0);
    EXPECT_EQ(cap->Name(), c.method);

    // A display that starts inside the screen: its picture starts at its own corner.
    auto part = cap->Capture(rect(100, 50, 200, 100));
    ASSERT_TRUE(part.has_value()) << part.error().text();
    EXPECT_EQ(part->image.width, 200);
    EXPECT_EQ(mismatches(part->image, 0, 0, pat), 0);
    // `cap` lives until the end of the loop body, so it is destroyed after the fixture has let go
    // of the server.
    TearDown();
  }
}

TEST_F(X11CaptureTest, DamageTellsWhenNothingChanged) {
  StartServer();
  painter->Fill(0, 0, 1280, 800, {10, 10, 10});
  auto cap = NewCap();
  // Covers columns 0 to 639. The later fill at x = 900 is therefore outside it, and the one at (5,
  // 5) inside.
  const Display left = rect(0, 0, 640, 800);
  auto first = cap->Capture(left);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->unchanged);

  auto again = cap->Capture(left);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->unchanged);
  // `pixels` is a pointer, so this compares addresses: an unchanged capture must hand out the same
  // buffer again, not just equal contents.
  EXPECT_EQ(again->image.pixels, first->image.pixels);  // the previous picture
  EXPECT_EQ(again->image.At(5, 5), (Rgb{10, 10, 10}));

  // Drawing on another display's part of the screen changes nothing here.
  painter->Fill(900, 100, 50, 50, {200, 0, 0});
  // Damage is reported asynchronously, so the captures are spread over some 25 ms; a single one
  // could pass merely because a wrong report had not arrived yet.
  for (int i = 0; i < 5; i++) {
    auto r = cap->Capture(left);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->unchanged);
    std::this_thread::sleep_for(5ms);
  }

  painter->Fill(5, 5, 3, 3, {0, 250, 0});
  bool seen = false;
  // Polls because the painter's change may take a moment to be reported. The colour is checked on
  // the very capture that reports the change, so the flag and the new pixels must arrive together.
  for (auto end = Clock::now() + 2s; !seen && Clock::now() < end; std::this_thread::sleep_for(2ms)) {
    auto r = cap->Capture(left);
    ASSERT_TRUE(r.has_value());
    if (!r->unchanged) {
      seen = true;
      EXPECT_EQ(r->image.At(6, 6), (Rgb{0, 250, 0}));
    }
  }
  EXPECT_TRUE(seen) << "a change inside the display was never reported";
}

// The damage of a capture covers what was drawn inside the display since the previous one, in the
// display's coordinates; and the picture, even when only the damaged rows were read, is the screen.
TEST_F(X11CaptureTest, DamageRectanglesCoverWhatWasDrawnAndThePictureIsTheScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    // Whether damageKnown is expected once something has changed. The picture is checked in every
    // case, with or without damage.
    bool damage;
  };
  const Case cases[] = {
      {"all extensions", {}, true},
      {"no shared memory", {"-extension", "MIT-SHM"}, true},
      {"no damage tracking", {"-extension", "DAMAGE"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.extra);
    // A patterned background makes rows that were read into the wrong place visible; a plain one
    // would hide them.
    painter->Put(0, 0, pattern(1280, 800));
    auto cap = NewCap();
    // Covers screen columns 100 to 899 and rows 50 to 649. The area at (850, 600) is thus cut to
    // 50x50 pixels, which is (750, 550) in the display's coordinates.
    const Display d = rect(100, 50, 800, 600);
    auto first = cap->Capture(d);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_FALSE(first->damageKnown) << "first capture";

    struct Area {
      int x, y, w, h;
      Rgb colour;
    };
    // One area inside, one across the display's edge, one outside it (screen coordinates); then a
    // second round with areas in rows far apart.
    const std::vector<std::vector<Area>> rounds = {
        {{300, 200, 40, 30, {250, 0, 0}}, {850, 600, 100, 100, {0, 250, 0}}, {1000, 700, 50, 50, {0, 0, 250}}},
        {{110, 60, 5, 5, {1, 2, 3}}, {500, 400, 200, 100, {90, 80, 70}}, {880, 640, 20, 10, {9, 9, 9}}},
    };
    for (size_t round = 0; round < rounds.size(); round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (const Area& a : rounds[round]) painter->Fill(a.x, a.y, a.w, a.h, a.colour);
      Result<Captured> got = cap->Capture(d);
      // Stops at the first capture that reports a change, at an error, or after 2 s. The damage of
      // that one capture must then cover all areas of the round.
      for (auto end = Clock::now() + 2s; got.has_value() && got->unchanged && Clock::now() < end;) {
        std::this_thread::sleep_for(2ms);
        got = cap->Capture(d);
      }
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_FALSE(got->unchanged) << "the change was never reported";
      EXPECT_EQ(got->damageKnown, c.damage);
      if (got->damageKnown) {
        auto covered = [&](int x, int y) {
          for (const PixelRect& r : got->damage)
            if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
          return false;
        };
        // Rectangles must already be clipped to the display and relative to its corner, even for
        // the area drawn across its edge.
        for (const PixelRect& r : got->damage) {
          EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= d.w && r.y + r.h <= d.h)
              << r.x << "," << r.y << " " << r.w << "x" << r.h << " reaches outside the display";
        }
        // Only the part of an area inside the display is checked. For the one at x = 1000 the
        // range runs from 1000 to below 900, so it is empty and demands nothing. Damage larger
        // than what was drawn is accepted; a drawn pixel left out is not.
        for (const Area& a : rounds[round]) {
          for (int y = std::max(a.y, d.y); y < std::min(a.y + a.h, d.y + d.h); y++)
            for (int x = std::max(a.x, d.x); x < std::min(a.x + a.w, d.x + d.w); x++)
              ASSERT_TRUE(covered(x - d.x, y - d.y)) << "drawn pixel " << x << "," << y << " outside the damage";
        }
      }
      // A new capturer reads the whole display afresh.
      auto fresh = NewCap();
      auto whole = fresh->Capture(d);
      ASSERT_TRUE(whole.has_value());
      // Equal sizes are required first, since memcmp reads that many bytes from both pictures.
      // Nothing is drawn between the two captures, so they must match byte for byte.
      ASSERT_EQ(whole->image.size(), got->image.size());
      EXPECT_EQ(std::memcmp(whole->image.pixels, got->image.pixels, got->image.size()), 0)
          << "the picture differs from the screen";
    }
    TearDown();
  }
}

TEST_F(X11CaptureTest, WaitForChangeWakesOnDamageAndOtherwiseWaitsOutItsDeadline) {
  StartServer();
  painter->Fill(0, 0, 1280, 800, {10, 10, 10});
  auto cap = NewCap();
  const Display all = rect(0, 0, 1280, 800);
  EXPECT_TRUE(cap->WaitForChange(Clock::now() + 10s)) << "before the first capture a capture is due";
  ASSERT_TRUE(cap->Capture(all).has_value());
  EXPECT_TRUE(cap->TellsChanges());

  const auto quiet = Clock::now();
  EXPECT_FALSE(cap->WaitForChange(quiet + 150ms));
  EXPECT_GE(Clock::now() - quiet, 150ms);

  painter->Fill(5, 5, 3, 3, {0, 250, 0});
  const auto drawn = Clock::now();
  EXPECT_TRUE(cap->WaitForChange(drawn + 10s));
  EXPECT_LT(Clock::now() - drawn, 5s);
  auto r = cap->Capture(all);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->unchanged);
  EXPECT_EQ(r->image.At(6, 6), (Rgb{0, 250, 0}));
}

// A client may draw one picture in several requests, which the server can carry out with a pause
// between them; a change is reported only once it has settled, and the capture then has every part.
TEST_F(X11CaptureTest, AChangeIsReportedOnceItHasSettledSoThatAPictureInPartsIsTakenWhole) {
  StartServer();
  painter->Fill(0, 0, 1280, 800, {10, 10, 10});
  x11::X11CaptureOptions opt;
  opt.settle = 300ms;
  auto cap = NewCap(opt);
  const Display all = rect(0, 0, 1280, 800);
  ASSERT_TRUE(cap->Capture(all).has_value());
  EXPECT_FALSE(cap->WaitForChange(Clock::now() + 20ms));  // the caller is waiting for a change

  painter->Fill(5, 5, 3, 3, {0, 250, 0});
  const auto first = Clock::now();
  EXPECT_FALSE(cap->WaitForChange(first + 100ms)) << "reported before the change settled";
  painter->Fill(20, 5, 3, 3, {250, 0, 0});
  EXPECT_TRUE(cap->WaitForChange(first + 10s));
  EXPECT_GE(Clock::now() - first, 300ms);
  auto r = cap->Capture(all);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->image.At(6, 6), (Rgb{0, 250, 0}));
  EXPECT_EQ(r->image.At(21, 6), (Rgb{250, 0, 0}));
  // Taken: nothing more to report.
  EXPECT_FALSE(cap->WaitForChange(Clock::now() + 50ms));

  // A change that came while nobody waited for one (the caller was busy for longer than the settling
  // time) may be that old already and is reported at once.
  painter->Fill(40, 5, 3, 3, {0, 0, 250});
  std::this_thread::sleep_for(opt.settle + 50ms);  // the caller's busy time
  const auto back = Clock::now();
  EXPECT_TRUE(cap->WaitForChange(back + 10s));
  EXPECT_LT(Clock::now() - back, opt.settle) << "waited once more for a change that came long ago";
  r = cap->Capture(all);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->image.At(41, 6), (Rgb{0, 0, 250}));
}

TEST_F(X11CaptureTest, WithoutDamageEveryCaptureReadsTheScreen) {
  StartServer({"-extension", "DAMAGE"});
  auto cap = NewCap();
  ASSERT_TRUE(cap->Capture(rect(0, 0, 64, 64)).has_value());
  auto again = cap->Capture(rect(0, 0, 64, 64));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->unchanged);
  EXPECT_FALSE(cap->TellsChanges()) << "nothing tells a change without damage";
}

TEST_F(X11CaptureTest, SharedMemoryFailuresBackOffAndLogOnce) {
  StartServer({"-extension", "MIT-SHM"});
  std::string log;
  // The log is written into this local string, so the capture is switched off again before the
  // test ends.
  SetLogCapture(&log);
  std::atomic<int> skew{0};
  x11::X11CaptureOptions opt;
  // Real time plus an adjustable offset lets the test step over the 30 s pause without sleeping.
  opt.now = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew.load()); };
  auto cap = NewCap(opt);
  // Every call must succeed with its own shade, so the fallback has to deliver a fresh picture
  // whether or not shared memory was tried.
  auto grab = [&](uint8_t shade) {
    painter->Fill(0, 0, 1, 1, {shade, shade, shade});  // something to read, so no "unchanged"
    auto r = cap->Capture(rect(0, 0, 320, 200));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->image.At(0, 0), (Rgb{shade, shade, shade}));
  };
  // Captures 1 to 3 each try shared memory and fail; 4 and 5 fall inside the pause and go straight
  // to the fallback.
  for (int i = 0; i < 5; i++) grab(uint8_t(i * 10 + 1));
  EXPECT_EQ(cap->ShmAttempts(), 3);  // two quick retries, then the pause
  EXPECT_EQ(cap->Name(), "X11");
  skew = 29;
  grab(100);
  EXPECT_EQ(cap->ShmAttempts(), 3);
  // Past the 30 s pause, so the next capture makes one more attempt. Its failure starts another
  // pause at once, with no new quick retries, so the capture after it does not try.
  skew = 31;
  grab(120);
  EXPECT_EQ(cap->ShmAttempts(), 4);
  grab(140);
  EXPECT_EQ(cap->ShmAttempts(), 4);
  SetLogCapture(nullptr);
  EXPECT_EQ(countOf(log, "XShm capture unavailable (MIT-SHM extension missing); using X11"), 1u) << log;
}

TEST(RetryGate, QuickRetriesThenThirtySecondPauses) {
  using x11::RetryGate;
  const auto t0 = std::chrono::steady_clock::now();
  RetryGate g;
  EXPECT_TRUE(g.MayTry(t0));
  EXPECT_FALSE(g.Failed(t0));
  EXPECT_TRUE(g.MayTry(t0));
  EXPECT_FALSE(g.Failed(t0));
  EXPECT_TRUE(g.MayTry(t0));
  EXPECT_TRUE(g.Failed(t0));  // the third in a row is the one to log
  // The pause counts from the time given to the last Failed call, and its end is inclusive: 29 s
  // is too early, exactly 30 s is allowed. The failure at 30 s then blocks until 60 s, hence the
  // refusal at 59 s.
  EXPECT_FALSE(g.MayTry(t0 + 29s));
  EXPECT_TRUE(g.MayTry(t0 + 30s));
  EXPECT_FALSE(g.Failed(t0 + 30s));  // fourth: not logged again, another pause
  EXPECT_FALSE(g.MayTry(t0 + 59s));
  g.Succeeded();
  EXPECT_EQ(g.failures(), 0);
  // A new run of failures starts over: two quick retries and one log line.
  EXPECT_FALSE(g.Failed(t0 + 60s));
  EXPECT_FALSE(g.Failed(t0 + 60s));
  EXPECT_TRUE(g.Failed(t0 + 60s));
}

TEST_F(X11CaptureTest, PointerPositionAndShape) {
  StartServer();
  painter->WindowWithCursor(300, 300, 200, 200, "xterm");
  painter->Warp(400, 420);
  auto cap = NewCap();
  // On a timeout this returns the last cursor seen instead of failing, so the caller's expectation
  // prints what was really there.
  auto waitShape = [&](const Display& d, const std::string& want) {
    Cursor c;
    for (auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      c = cap->CursorState(d);
      if (c.shape == want) break;
    }
    return c;
  };
  // The position is relative to the display and not clamped: with a display starting at x = 640,
  // the same pointer is at 400 - 640 = -240, and the last field stays true even out there.
  EXPECT_EQ(waitShape(rect(0, 0, 640, 800), "text"), (Cursor{400, 420, "text", true}));
  // Relative to a display on the right: outside it.
  EXPECT_EQ(cap->CursorState(rect(640, 0, 640, 800)), (Cursor{-240, 420, "text", true}));

  struct Case {
    const char* xName;
    unsigned glyph;  // a different glyph each time, so that every case is a new cursor
    const char* shape;
  };
  // Each expected shape differs from the one before it, starting from "default", so waitShape
  // cannot be satisfied by the previous case's cursor. Keep that when adding or reordering cases.
  // The shape follows the name: an unknown name gives "default" whatever the glyph.
  const Case cases[] = {{"crosshair", XC_crosshair, "crosshair"},
                        {"hand2", XC_hand2, "pointer"},
                        {"sb_h_double_arrow", XC_sb_h_double_arrow, "ew-resize"},
                        {"no-such-cursor", XC_pirate, "default"},
                        {"question_arrow", XC_question_arrow, "help"}};
  Window win = painter->WindowWithCursor(600, 100, 100, 100, "left_ptr", XC_left_ptr);
  painter->Warp(650, 150);
  EXPECT_EQ(waitShape(rect(0, 0, 1280, 800), "default").shape, "default");
  for (const Case& c : cases) {
    painter->SetCursor(win, c.xName, c.glyph);
    // The shape changes from whatever it was before; wait for this case's answer.
    Cursor got = waitShape(rect(0, 0, 1280, 800), c.shape);
    EXPECT_EQ(got.shape, c.shape) << c.xName;
    EXPECT_EQ(got.x, 650);
  }
}

TEST(CursorNames, MapToCssNames) {
  // Matching is case-sensitive, so "XTERM" is unknown, and unknown or empty names fall back to
  // "default". CSS's own "pointer" is accepted as well as X names.
  const std::pair<const char*, const char*> cases[] = {
      {"left_ptr", "default"},  {"xterm", "text"},           {"watch", "wait"},
      {"crosshair", "crosshair"}, {"bottom_right_corner", "nwse-resize"}, {"top_right_corner", "nesw-resize"},
      {"sb_h_double_arrow", "ew-resize"}, {"sb_v_double_arrow", "ns-resize"}, {"fleur", "move"},
      {"crossed_circle", "not-allowed"}, {"hand2", "pointer"}, {"left_ptr_watch", "progress"},
      {"question_arrow", "help"}, {"pointer", "pointer"}, {"", "default"}, {"XTERM", "default"},
  };
  for (auto [x, css] : cases) EXPECT_STREQ(x11::CursorShapeForName(x), css) << x;
}

TEST_F(X11CaptureTest, CloseReleasesAndTheCapturerWorksAgain) {
  StartServer();
  painter->Fill(0, 0, 100, 100, {1, 2, 3});
  auto cap = NewCap();
  ASSERT_TRUE(cap->Capture(rect(0, 0, 100, 100)).has_value());
  cap->Close();
  cap->Close();  // harmless
  // Painted while the capturer is closed. The next capture must read the screen afresh rather than
  // call it unchanged or return the old colour, and must get back to shared memory.
  painter->Fill(0, 0, 100, 100, {4, 5, 6});
  auto r = cap->Capture(rect(0, 0, 100, 100));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->unchanged);
  EXPECT_EQ(r->image.At(50, 50), (Rgb{4, 5, 6}));
  EXPECT_EQ(cap->Name(), "XShm");
}

TEST_F(X11CaptureTest, BadRectanglesAndALostServerGiveErrors) {
  StartServer();
  auto cap = NewCap();
  auto empty = cap->Capture(rect(0, 0, 0, 10));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "invalid display");
  auto outside = cap->Capture(rect(1200, 0, 200, 100));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "display outside the screen");
  ASSERT_TRUE(cap->Capture(rect(0, 0, 64, 64)).has_value());

  painter.reset();
  const std::string lost = server->Name();
  server->Kill();
  // Another test's server starting now (as under ctest -j) must not take the lost server's number:
  // the capturer would reconnect to it.
  std::string err;
  auto other = XvfbServer::Start(320, 200, 24, {}, &err);
  ASSERT_TRUE(other) << err;
  EXPECT_NE(other->Name(), lost);
  // The process goes on; captures fail until a server is there again.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(cap->Capture(rect(0, 0, 64, 64)).has_value());
  EXPECT_EQ(cap->CursorState(rect(0, 0, 64, 64)), (Cursor{0, 0, "default", false}));
}

TEST_F(X11CaptureTest, SixteenBitScreensAreConvertedToRGBA) {
  StartServer({}, 16);
  // Full-strength primaries show how the narrow channels are widened: the top 5-bit value 31 must
  // become 255, where a plain shift by three would give 248.
  painter->Fill(0, 0, 10, 10, {255, 0, 0});
  painter->Fill(10, 0, 10, 10, {0, 255, 0});
  painter->Fill(20, 0, 10, 10, {0, 0, 255});
  auto cap = NewCap();
  auto r = cap->Capture(rect(0, 0, 40, 10));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->image.format, PixelFormat::kRGBA);
  EXPECT_EQ(r->image.At(5, 5), (Rgb{255, 0, 0}));
  EXPECT_EQ(r->image.At(15, 5), (Rgb{0, 255, 0}));
  EXPECT_EQ(r->image.At(25, 5), (Rgb{0, 0, 255}));
  // Every fourth byte, from index 3, is alpha, which the 16-bit source does not supply; the
  // conversion must set it to opaque, in the unpainted last ten columns too.
  for (size_t i = 3; i < r->image.size(); i += 4) ASSERT_EQ(r->image.pixels[i], 255);
}

}  // namespace
}  // namespace corvane
