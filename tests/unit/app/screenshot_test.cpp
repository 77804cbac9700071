/*
 * Checks the path from a display picture to base64 JPEG text: the target size, the scaling, the
 * capture with its clean-up, and the coroutine that moves the work off the executor thread. A fake
 * screen supplies flat pictures and counts captures, closes and live capturers. The encoded result
 * is judged by its header alone, from which jpegSize reads the dimensions.
 */
#include "app/screenshot.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "platform/fake/fake_screen.h"

namespace corvane {
namespace {

// Width and height from a baseline JPEG's SOF0 segment; {0, 0} when there is none.
PictureSize jpegSize(const Bytes& b) {
  // Starts past the two-byte start marker; i + 9 < size keeps the reads up to b[i + 8] in range.
  for (size_t i = 2; i + 9 < b.size();) {
    if (b[i] != 0xFF) return {};
    uint8_t marker = b[i + 1];
    size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
    // Height comes before width in this segment. The bytes 05 56 give 5 * 256 + 86 = 1366.
    if (marker == 0xC0) return {int(b[i + 7]) << 8 | b[i + 8], int(b[i + 5]) << 8 | b[i + 6]};
    // The length counts its own two bytes but not the two marker bytes, hence the extra 2.
    i += 2 + len;
  }
  return {};
}

TEST(ScreenshotSize, LongerSideBecomesTheLimitWithIntegerDivision) {
  struct Case {
    int w, h;
    PictureSize want;
  } cases[] = {
      {3840, 2160, {1366, 768}},  // 2160 * 1366 / 3840 = 768.375
      {1080, 1920, {768, 1366}},  // portrait
      {1280, 1024, {1280, 1024}}, // fits: unchanged
      {1366, 1366, {1366, 1366}}, // exactly the limit: unchanged
      {1367, 1367, {1366, 1366}}, // square, one over
      {2000, 1000, {1366, 683}},
      {1000, 1367, {999, 1366}},  // 1000 * 1366 / 1367 = 999.27
      {40000, 10, {1366, 1}},     // never below one pixel
  };
  // Integer division drops the fraction, and a result of 0 is raised to 1: 10 * 1366 / 40000 is 0.
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenshotSize(c.w, c.h, kScreenshotMaxSide), c.want) << c.w << "x" << c.h;
  }
}

TEST(ScaleBilinear, KeepsFlatAreasAndBlendsAtEdges) {
  // Left half red, right half blue, in the X11 byte order.
  Image src = Image::Filled(100, 40, Rgb{255, 0, 0}, PixelFormat::kBGRX);
  for (int y = 0; y < 40; y++)
    for (int x = 50; x < 100; x++) src.Set(x, y, Rgb{0, 0, 255});
  // Four source columns feed one output column: 12 covers 48 to 51 and so straddles the edge at
  // 50, while 5 (20 to 23) and 19 (76 to 79) lie in flat areas and must keep their colour exactly.
  Image out = ScaleBilinear(src.view(), 25, 10);
  ASSERT_EQ(out.width, 25);
  ASSERT_EQ(out.height, 10);
  EXPECT_EQ(out.format, PixelFormat::kBGRX);
  EXPECT_EQ(out.view().At(0, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(out.view().At(5, 9), (Rgb{255, 0, 0}));
  EXPECT_EQ(out.view().At(24, 9), (Rgb{0, 0, 255}));
  EXPECT_EQ(out.view().At(19, 3), (Rgb{0, 0, 255}));
  // The column that straddles the edge is a mix, not one of the two colours.
  Rgb mid = out.view().At(12, 5);
  EXPECT_GT(mid.r, 0);
  EXPECT_GT(mid.b, 0);
}

TEST(CaptureScreenshot, CapturesTheFirstDisplayScalesAndEncodes) {
  auto screen = fake::FakeScreen::Create();
  screen->SetPicture(0, Image::Filled(3840, 2160, Rgb{10, 200, 30}, PixelFormat::kBGRX));
  // Small enough to stay unscaled, so capturing the wrong display would show up as 800x600 below.
  screen->SetPicture(1, Image::Filled(800, 600, Rgb{0, 0, 0}, PixelFormat::kBGRX));
  ScreenshotSource src;
  src.displays = [] {
    return std::vector<Display>{{0, "Display 1 (3840x2160)", 0, 0, 3840, 2160, true},
                                {1, "Display 2 (800x600)", 3840, 0, 800, 600, false}};
  };
  src.newCapturer = [screen] { return screen->NewCapturer(); };
  auto r = CaptureScreenshot(src, kScreenshotMaxSide);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->find("data:"), std::string::npos);
  auto jpeg = Base64Decode(*r);
  ASSERT_TRUE(jpeg.has_value()) << "standard base64 with padding";
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ(jpegSize(*jpeg), (PictureSize{1366, 768}));
  EXPECT_EQ(screen->Captures(), 1);
  EXPECT_EQ(screen->Closes(), 1) << "the capturer is closed afterwards";
  EXPECT_EQ(screen->Live(), 0);
}

TEST(CaptureScreenshot, FailsWithoutDisplaysOrWhenTheCaptureFails) {
  auto screen = fake::FakeScreen::Create();
  ScreenshotSource none;
  none.displays = [] { return std::vector<Display>{}; };
  none.newCapturer = [screen] { return screen->NewCapturer(); };
  auto r = CaptureScreenshot(none, kScreenshotMaxSide);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no display");

  screen->SetPicture(0, Image::Filled(64, 64, Rgb{1, 2, 3}));
  screen->FailCaptures(Error(ErrCode::kUnavailable, "capture: XShmGetImage failed"));
  // The copy keeps the capturer factory, so only the display list differs from the failing case
  // above.
  ScreenshotSource one = none;
  one.displays = [] { return std::vector<Display>{{0, "Display 1 (64x64)", 0, 0, 64, 64, true}}; };
  r = CaptureScreenshot(one, kScreenshotMaxSide);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "capture: XShmGetImage failed");
  // A failed capture must release its capturer as well.
  EXPECT_EQ(screen->Live(), 0);
}

TEST(ScreenshotJPEG, RunsOffTheExecutorThreadAndResumesOnIt) {
  auto screen = fake::FakeScreen::Create();
  screen->SetPicture(0, Image::Filled(1080, 1920, Rgb{9, 9, 9}, PixelFormat::kBGRX));
  std::thread::id captureThread;
  // Written on the capturing thread, read after io.run returns, by which time the task has
  // finished.
  screen->SetOnCapture([&](int) { captureThread = std::this_thread::get_id(); });
  ScreenshotSource src;
  src.displays = [] { return std::vector<Display>{{0, "Display 1 (1080x1920)", 0, 0, 1080, 1920, true}}; };
  src.newCapturer = [screen] { return screen->NewCapturer(); };
  asio::io_context io;
  std::thread::id resumed;
  // Source and pointer are parameters, not captures, so the coroutine frame holds them itself.
  auto task = [](ScreenshotSource s, std::thread::id* where) -> Task<Result<std::string>> {
    auto shot = screenshotJPEG(std::move(s), kScreenshotMaxSide);
    auto r = co_await std::move(shot);
    *where = std::this_thread::get_id();
    co_return r;
  };
  std::optional<Result<std::string>> got;
  asio::co_spawn(io, task(src, &resumed), [&](std::exception_ptr, Result<std::string> r) { got = std::move(r); });
  // Makes the test's thread the executor thread, which is what the two thread checks below compare
  // with.
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().text();
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_NE(captureThread, std::this_thread::get_id());
  EXPECT_EQ(jpegSize(*Base64Decode(**got)), (PictureSize{768, 1366}));
}

}  // namespace
}  // namespace corvane
