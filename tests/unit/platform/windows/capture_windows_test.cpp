// The Windows capture backend: the duplication logic against a fake duplication, GDI against the
// desktop the tests run on (Wine's, where duplication is not implemented), the display list, the
// pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <optional>

#include "core/log.h"
#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/guard_platform.h"
#include "platform/input.h"
#include "platform/displays.h"
#include "platform/windows/capture_windows.h"
#include "win_test_window.h"

namespace corvane::win {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;

// ---- a fake duplication ------------------------------------------------------------------------

// What the fake's next Acquire returns.
struct Step {
  std::optional<Error> error;                       // an error instead of a frame
  bool picture = true;                              // false: only the pointer changed
  std::optional<std::vector<PixelRect>> changes;    // nullopt: the changes cannot be told
};

// The screen of the fake outputs and everything the capturer did to them.
struct FakeDesktop {
  std::vector<PixelRect> outputs;
  // Pixels of each output, B, G, R, x.
  std::vector<std::vector<uint8_t>> pixels;
  std::deque<Step> steps;  // empty: no new frame within the wait
  std::optional<Error> openError;
  int opens = 0, acquires = 0, liveDups = 0, sourceCloses = 0;
  bool held = false;
  std::vector<std::vector<PixelRect>> copies;  // the rectangles of each Copy (empty: everything)

  void Fill(size_t out, const PixelRect& r, Rgb c) {
    const PixelRect& o = outputs[out];
    for (int y = r.y; y < r.y + r.h; y++)
      for (int x = r.x; x < r.x + r.w; x++) {
        uint8_t* p = &pixels[out][(size_t(y) * size_t(o.w) + size_t(x)) * 4];
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0;
      }
  }
};

class FakeDuplication final : public Duplication {
 public:
  FakeDuplication(FakeDesktop* d, size_t out) : d_(d), out_(out) { d_->liveDups++; }
  ~FakeDuplication() override {
    EXPECT_FALSE(d_->held) << "a duplication was dropped while it held a frame";
    d_->liveDups--;
  }
  PixelRect DesktopRect() const override { return d_->outputs[out_]; }
  Result<DupFrame> Acquire(std::chrono::milliseconds) override {
    EXPECT_FALSE(d_->held) << "Acquire while a frame is held";
    d_->acquires++;
    if (d_->steps.empty()) return DeadlineExceeded("no new frame");
    step_ = d_->steps.front();
    d_->steps.pop_front();
    if (step_.error) return *step_.error;
    d_->held = true;
    return DupFrame{step_.picture};
  }
  Status Changes(std::vector<PixelRect>* out) override {
    EXPECT_TRUE(d_->held);
    if (!step_.changes) return Unavailable("metadata lost");
    *out = *step_.changes;
    return Ok();
  }
  Status Copy(uint8_t* dst, std::span<const PixelRect> rects) override {
    EXPECT_TRUE(d_->held);
    const PixelRect o = d_->outputs[out_];
    const auto& src = d_->pixels[out_];
    d_->copies.emplace_back(rects.begin(), rects.end());
    std::vector<PixelRect> all{{0, 0, o.w, o.h}};
    for (const PixelRect& r : rects.empty() ? std::span<const PixelRect>(all) : rects) {
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= o.w && r.y + r.h <= o.h) << "copy outside the output";
      for (int y = r.y; y < r.y + r.h; y++)
        std::memcpy(dst + (size_t(y) * o.w + r.x) * 4, &src[(size_t(y) * o.w + r.x) * 4], size_t(r.w) * 4);
    }
    return Ok();
  }
  void Release() override { d_->held = false; }

 private:
  FakeDesktop* d_;
  size_t out_;
  Step step_;
};

class FakeSource final : public DuplicationSource {
 public:
  explicit FakeSource(FakeDesktop* d) : d_(d) {}
  Result<std::unique_ptr<Duplication>> Open(const PixelRect& r) override {
    d_->opens++;
    if (d_->openError) return *d_->openError;
    for (size_t i = 0; i < d_->outputs.size(); i++)
      if (d_->outputs[i] == r) return std::unique_ptr<Duplication>(new FakeDuplication(d_, i));
    return Unavailable("no DXGI output matches display");
  }
  void Close() override { d_->sourceCloses++; }

 private:
  FakeDesktop* d_;
};

// The fake outputs lie inside the real (Wine) screen, so that the GDI fallback can serve them too.
class DxgiLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.outputs = {{0, 0, 64, 48}, {64, 0, 32, 48}};
    for (const PixelRect& o : desk_.outputs) desk_.pixels.emplace_back(size_t(o.w) * size_t(o.h) * 4, 0x11);
    WindowsCaptureOptions opt;
    opt.newSource = [this] { return std::make_unique<FakeSource>(&desk_); };
    opt.now = [this] { return now_; };
    cap_ = NewWindowsCapturer(opt);
  }

  static Display display(const PixelRect& r) { return Display{0, "Display 1", r.x, r.y, r.w, r.h, true}; }
  Display first() const { return display(desk_.outputs[0]); }
  static Rgb at(const Captured& c, int x, int y) { return c.image.At(x, y); }

  FakeDesktop desk_;
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1);
  std::unique_ptr<WindowsCapturer> cap_;
};

TEST_F(DxgiLogic, FirstFrameCopiesAllThenOnlyTheChangedParts) {
  desk_.Fill(0, {0, 0, 64, 48}, {10, 20, 30});
  desk_.steps.push_back({});
  auto c1 = cap_->Capture(first());
  ASSERT_TRUE(c1.has_value()) << c1.error().text();
  EXPECT_EQ(cap_->Name(), "DXGI");
  EXPECT_FALSE(c1->unchanged);
  EXPECT_FALSE(c1->damageKnown);
  ASSERT_EQ(c1->image.width, 64);
  EXPECT_EQ(at(*c1, 63, 47), (Rgb{10, 20, 30}));
  ASSERT_EQ(desk_.copies.size(), 1u);
  EXPECT_TRUE(desk_.copies[0].empty());

  // Two areas change; a third pixel changes too but the frame does not name it: only named parts are
  // copied, so the old colour stays there (this is how the capture saves its copying).
  desk_.Fill(0, {4, 4, 8, 8}, {200, 0, 0});
  desk_.Fill(0, {60, 40, 4, 8}, {0, 200, 0});
  desk_.Fill(0, {30, 30, 1, 1}, {0, 0, 200});
  // A rectangle reaching past the output's edge is cut to it; one wholly outside is dropped.
  desk_.steps.push_back({std::nullopt, true, std::vector<PixelRect>{{4, 4, 8, 8}, {60, 40, 10, 10}, {100, 100, 5, 5}}});
  auto c2 = cap_->Capture(first());
  ASSERT_TRUE(c2.has_value());
  EXPECT_FALSE(c2->unchanged);
  ASSERT_TRUE(c2->damageKnown);
  EXPECT_EQ(std::vector<PixelRect>(c2->damage.begin(), c2->damage.end()),
            (std::vector<PixelRect>{{4, 4, 8, 8}, {60, 40, 4, 8}}));
  EXPECT_EQ(at(*c2, 5, 5), (Rgb{200, 0, 0}));
  EXPECT_EQ(at(*c2, 63, 47), (Rgb{0, 200, 0}));
  EXPECT_EQ(at(*c2, 30, 30), (Rgb{10, 20, 30}));
  EXPECT_EQ(c2->image.pixels, c1->image.pixels) << "duplication frames land in one reused picture";
}

TEST_F(DxgiLogic, NoFrameOrPointerOnlyFrameIsUnchanged) {
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  struct Case {
    const char* name;
    std::optional<Step> step;
  };
  const Case cases[] = {{"no frame within the wait", std::nullopt},
                        {"pointer only", Step{std::nullopt, false, std::vector<PixelRect>{}}},
                        {"a frame that names no change", Step{std::nullopt, true, std::vector<PixelRect>{}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step) desk_.steps.push_back(*c.step);
    const size_t copies = desk_.copies.size();
    auto got = cap_->Capture(first());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->unchanged);
    EXPECT_EQ(got->image.width, 64);
    EXPECT_EQ(desk_.copies.size(), copies);
    EXPECT_EQ(cap_->Name(), "DXGI");
    EXPECT_FALSE(desk_.held);
  }
}

TEST_F(DxgiLogic, UnknownChangesCopyTheWholePicture) {
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  desk_.Fill(0, {30, 30, 1, 1}, {0, 0, 200});
  desk_.steps.push_back({std::nullopt, true, std::nullopt});
  auto got = cap_->Capture(first());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->damageKnown);
  EXPECT_EQ(at(*got, 30, 30), (Rgb{0, 0, 200}));
  EXPECT_TRUE(desk_.copies.back().empty());
}

TEST_F(DxgiLogic, BeforeTheFirstFrameGdiServesAndTheDuplicationStaysOpen) {
  auto got = cap_->Capture(first());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(cap_->Name(), "GDI");
  EXPECT_EQ(got->image.width, 64);
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(desk_.liveDups, 1);
  EXPECT_FALSE(cap_->TellsChanges()) << "no frame yet: the capture's owner keeps its own schedule";
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  EXPECT_EQ(cap_->Name(), "DXGI");
  EXPECT_EQ(cap_->DuplicationAttempts(), 1);
}

TEST_F(DxgiLogic, FailuresFallBackToGdiRetryTwiceThenEveryThirtySeconds) {
  std::string log;
  SetLogCapture(&log);
  desk_.openError = Unavailable("DuplicateOutput: not implemented");
  for (int i = 1; i <= 3; i++) {
    auto got = cap_->Capture(first());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(cap_->Name(), "GDI");
    EXPECT_EQ(cap_->DuplicationAttempts(), i);
  }
  // From the third failure on: no attempt for 30 s, one log line for the run of failures.
  (void)cap_->Capture(first());
  now_ += 29s;
  (void)cap_->Capture(first());
  EXPECT_EQ(cap_->DuplicationAttempts(), 3);
  now_ += 1s;
  (void)cap_->Capture(first());
  EXPECT_EQ(cap_->DuplicationAttempts(), 4);
  SetLogCapture(nullptr);
  size_t lines = 0;
  for (size_t p = log.find("DXGI capture unavailable"); p != std::string::npos;
       p = log.find("DXGI capture unavailable", p + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("not implemented"), std::string::npos) << log;

  // A frame resets the count: a lost duplication afterwards is reopened on the very next capture.
  desk_.openError.reset();
  now_ += 30s;
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  EXPECT_EQ(cap_->Name(), "DXGI");
  const int attempts = cap_->DuplicationAttempts();
  desk_.steps.push_back({Unavailable("access lost"), true, std::nullopt});
  auto lost = cap_->Capture(first());
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(cap_->Name(), "GDI");
  EXPECT_FALSE(lost->damageKnown);
  EXPECT_FALSE(cap_->TellsChanges());
  EXPECT_EQ(desk_.liveDups, 0);
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  EXPECT_EQ(cap_->DuplicationAttempts(), attempts + 1);
  EXPECT_EQ(cap_->Name(), "DXGI");
}

TEST_F(DxgiLogic, AnotherDisplayGetsTheDuplicationOfItsOutput) {
  desk_.Fill(1, {0, 0, 32, 48}, {1, 2, 3});
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  desk_.steps.push_back({});
  auto got = cap_->Capture(display(desk_.outputs[1]));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(cap_->Name(), "DXGI");
  EXPECT_EQ(got->image.width, 32);
  EXPECT_FALSE(got->damageKnown);
  EXPECT_EQ(at(*got, 31, 47), (Rgb{1, 2, 3}));
  EXPECT_EQ(desk_.opens, 2);
  EXPECT_EQ(desk_.liveDups, 1);

  // A display that is no output (a part of one) falls back to GDI.
  auto part = cap_->Capture(display({0, 0, 20, 20}));
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(cap_->Name(), "GDI");
  EXPECT_EQ(part->image.width, 20);
}

TEST_F(DxgiLogic, WaitForChangeHoldsTheFrameForTheNextCapture) {
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  EXPECT_TRUE(cap_->TellsChanges());
  // Nothing comes: false at the deadline.
  EXPECT_FALSE(cap_->WaitForChange(std::chrono::steady_clock::now() + 20ms));
  // A pointer-only frame is no change; the picture frame after it is.
  desk_.Fill(0, {0, 0, 2, 2}, {9, 9, 9});
  desk_.steps.push_back({std::nullopt, false, std::vector<PixelRect>{}});
  desk_.steps.push_back({std::nullopt, true, std::vector<PixelRect>{{0, 0, 2, 2}}});
  EXPECT_TRUE(cap_->WaitForChange(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(desk_.held);
  const int acquires = desk_.acquires;
  auto got = cap_->Capture(first());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(desk_.acquires, acquires) << "the capture takes the held frame";
  EXPECT_TRUE(got->damageKnown);
  EXPECT_EQ(at(*got, 1, 1), (Rgb{9, 9, 9}));
  EXPECT_FALSE(desk_.held);
}

TEST_F(DxgiLogic, CloseReleasesTheDuplicationAndTheDevice) {
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  desk_.steps.push_back({});
  EXPECT_TRUE(cap_->WaitForChange(std::chrono::steady_clock::now() + 5s));  // holds a frame
  cap_->Close();
  EXPECT_EQ(desk_.liveDups, 0);
  EXPECT_EQ(desk_.sourceCloses, 1);
  EXPECT_FALSE(desk_.held);
  desk_.steps.push_back({});
  ASSERT_TRUE(cap_->Capture(first()).has_value());
  EXPECT_EQ(cap_->Name(), "DXGI");
  EXPECT_EQ(desk_.opens, 2);
}

// ---- GDI on the real desktop -------------------------------------------------------------------

uint32_t pattern(int x, int y) { return uint32_t(((x * 7) & 255) << 16 | ((y * 5) & 255) << 8 | ((x ^ y) & 255)); }

Rgb patternRgb(int x, int y) {
  const uint32_t c = pattern(x, y);
  return {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
}

class GdiCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    TestWindow::Options o;
    o.title = L"capture pattern";
    o.x = 150, o.y = 90, o.w = 320, o.h = 200;
    o.pattern = pattern;
    win_ = TestWindow::Open(o);
    ASSERT_TRUE(win_);
  }
  std::unique_ptr<TestWindow> win_;
};

TEST_F(GdiCapture, TheScreenHoldsTheWindowsPatternPixelExact) {
  // The real duplication source: Wine has none, so this is the fallback as a user's system meets it.
  auto cap = NewWindowsCapturer();
  const std::vector<Display> ds = Displays();
  ASSERT_FALSE(ds.empty());
  const Display d = ds[0];
  auto got = cap->Capture(d);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->image.width, d.w);
  ASSERT_EQ(got->image.height, d.h);
  int wrong = 0;
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 320; x++)
      if (!(got->image.At(150 - d.x + x, 90 - d.y + y) == patternRgb(x, y))) wrong++;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cap->Name(), "GDI");

  // A display that starts where the window does: the copy starts at the display's origin.
  const Display inner{0, "inner", 150, 90, 320, 200, true};
  auto part = cap->Capture(inner);
  ASSERT_TRUE(part.has_value()) << part.error().text();
  EXPECT_EQ(part->image.At(0, 0), patternRgb(0, 0));
  EXPECT_EQ(part->image.At(319, 199), patternRgb(319, 199));
  EXPECT_EQ(part->image.At(123, 45), patternRgb(123, 45));
  EXPECT_EQ(part->image.format, PixelFormat::kBGRX);
  EXPECT_EQ(ToRGBA(part->image).pixels[4 * 321], patternRgb(1, 1).r);
}

TEST_F(GdiCapture, InvalidDisplaysAreRefused) {
  auto cap = NewWindowsCapturer();
  const Display d = Displays().at(0);
  struct Case {
    const char* name;
    Display d;
    const char* error;
  };
  const Case cases[] = {
      {"no width", Display{0, "x", 0, 0, 0, 10, true}, "invalid display"},
      {"negative height", Display{0, "x", 0, 0, 10, -1, true}, "invalid display"},
      {"past the right edge", Display{0, "x", d.x + d.w - 5, 0, 10, 10, true}, "display outside the screen"},
      {"above the top", Display{0, "x", 0, d.y - 10, 10, 10, true}, "display outside the screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cap->Capture(c.d);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(WindowsDisplays, TheDesktopsMonitorPrimaryFirst) {
  const std::vector<Display> ds = Displays();
  ASSERT_FALSE(ds.empty());
  EXPECT_TRUE(ds[0].primary);
  EXPECT_EQ(ds[0].index, 0);
  // The primary monitor starts at the origin of the virtual desktop's coordinates, by definition.
  EXPECT_EQ(ds[0].x, 0);
  EXPECT_EQ(ds[0].y, 0);
  EXPECT_EQ(ds[0].w, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(ds[0].h, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(ds[0].name, "Display 1 (" + std::to_string(ds[0].w) + "x" + std::to_string(ds[0].h) + ")");
  // Asking for the displays made the process per-monitor DPI aware: every coordinate is a pixel.
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(WindowsDisplays, TheWatchHearsOfDisplayChanges) {
  std::atomic<int> calls{0};
  auto watch = WatchDisplays([&] { calls++; });
  ASSERT_TRUE(watch);
  // What the system sends every top-level window after a mode change.
  EXPECT_TRUE(testing::eventually([&] {
    PostMessageW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
    return calls.load() > 0;
  }));
  watch.reset();  // stops and joins the watch's thread
}

TEST(WindowsDuplication, TheSystemSourceFindsOutputsByTheirRectangle) {
  auto source = NewDxgiSource();
  const Display d = Displays().at(0);
  // No output has this rectangle, on any system.
  auto none = source->Open({d.x + 1, d.y + 1, d.w - 2, d.h - 2});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text() == "no DXGI output matches display" ||
              none.error().text().find("D3D11CreateDevice") != std::string::npos)
      << none.error().text();
  // The primary display's output: duplicated where the system can (its rectangle is the display's),
  // refused with the system's reason where it cannot (Wine: not implemented).
  auto primary = source->Open({d.x, d.y, d.w, d.h});
  if (primary.has_value()) {
    EXPECT_EQ((*primary)->DesktopRect(), (PixelRect{d.x, d.y, d.w, d.h}));
  } else {
    EXPECT_NE(primary.error().text().find("HRESULT 0x"), std::string::npos) << primary.error().text();
  }
  source->Close();
}

TEST(WindowsBackend, TheFactoriesServeThisDesktop) {
  const DesktopChoice c = CurrentDesktop();
  EXPECT_EQ(c.backend, DesktopBackend::kWindows);
  EXPECT_FALSE(c.refuseSessions);
  EXPECT_STREQ(DesktopBackendName(c.backend), "windows");
  auto cap = NewCapturer();
  auto got = cap->Capture(Displays().at(0));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(cap->Name() == "GDI" || cap->Name() == "DXGI") << cap->Name();
  EXPECT_TRUE(NewInputInjector().has_value());
  EXPECT_TRUE(NewClipboard().has_value());
  EXPECT_TRUE(NewGuardPlatform()->ForegroundKnown());
}

// ---- the pointer -------------------------------------------------------------------------------

TEST(WindowsCursor, SystemCursorsHaveTheirCssNames) {
  const std::pair<int, const char*> cases[] = {
      {32512, "default"},     {32513, "text"},      {32514, "wait"},        {32515, "crosshair"},
      {32642, "nwse-resize"}, {32643, "nesw-resize"}, {32644, "ew-resize"}, {32645, "ns-resize"},
      {32646, "move"},        {32648, "not-allowed"}, {32649, "pointer"},   {32650, "progress"},
      {32651, "help"},
  };
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(name);
    HCURSOR h = LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CursorShapeForHandle(h), name);
  }
  // A cursor of the program's own is not a system shape.
  const BYTE andMask[32 * 4] = {0}, xorMask[32 * 4] = {0};
  HCURSOR own = CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, andMask, xorMask);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(CursorShapeForHandle(own), "default");
  DestroyCursor(own);
  EXPECT_EQ(CursorShapeForHandle(nullptr), "default");
}

TEST(WindowsCursor, PositionIsRelativeToTheDisplayAndShapeFollowsTheWindow) {
  TestWindow::Options o;
  o.title = L"text cursor window";
  o.x = 400, o.y = 300, o.w = 200, o.h = 150;
  o.cursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32513));  // IDC_IBEAM
  auto win = TestWindow::Open(o);
  ASSERT_TRUE(win);
  auto cap = NewWindowsCapturer();
  ASSERT_TRUE(SetCursorPos(450, 350));
  const Display d{0, "x", 100, 50, 800, 600, true};
  Cursor c;
  EXPECT_TRUE(testing::eventually([&] {
    c = cap->CursorState(d);
    return c.x == 350 && c.y == 300 && c.shape == "text";
  })) << c.x << "," << c.y << " " << c.shape;
  EXPECT_TRUE(c.visible);
  // Over a window with the arrow the shape is "default" again; a display to the right sees the pointer
  // left of its origin.
  o.title = L"arrow cursor window";
  o.x = 20, o.y = 20, o.w = 100, o.h = 100;
  o.cursor = nullptr;
  auto arrow = TestWindow::Open(o);
  ASSERT_TRUE(arrow);
  ASSERT_TRUE(SetCursorPos(50, 40));
  const Display right{1, "y", 1000, 0, 800, 600, false};
  EXPECT_TRUE(testing::eventually([&] {
    c = cap->CursorState(right);
    return c.x == -950 && c.y == 40 && c.shape == "default";
  })) << c.x << "," << c.y << " " << c.shape;
}

}  // namespace
}  // namespace corvane::win
