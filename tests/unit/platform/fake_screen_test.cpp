/*
 * Pins down the in-memory screen that other code can capture instead of a real one: pictures are
 * set per display index, and capturers made from the screen hand them out. What a capturer last
 * took decides whether its next capture is unchanged, whether waiting finds a change and which
 * damage is known. The order of captures therefore matters, and an extra one shifts later
 * expectations.
 */
#include "platform/fake/fake_screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// The size matches the 4x2 pictures most checks use.
Display disp(int index, int x) {
  Display d;
  d.index = index;
  d.x = x;
  d.w = 4;
  d.h = 2;
  return d;
}

TEST(FakeScreen, BehavesLikeADamageTrackingCapturer) {
  auto screen = fake::FakeScreen::Create();
  screen->SetPicture(0, Image::Filled(4, 2, {1, 2, 3}));
  auto cap = screen->NewCapturer();
  auto a = cap->Capture(disp(0, 0));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->unchanged);
  auto b = cap->Capture(disp(0, 0));
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->unchanged);
  EXPECT_EQ(b->image.At(3, 1), (Rgb{1, 2, 3}));

  // A picture set later does not change one already handed out.
  screen->SetPicture(0, Image::Filled(4, 2, {9, 9, 9}));
  EXPECT_EQ(b->image.At(0, 0), (Rgb{1, 2, 3}));
  auto c = cap->Capture(disp(0, 0));
  EXPECT_FALSE(c->unchanged);
  EXPECT_EQ(c->image.At(0, 0), (Rgb{9, 9, 9}));

  EXPECT_FALSE(cap->Capture(disp(1, 0)).has_value());  // no picture for display 1
  // The 1 is the number of captures that fail, so the one after works again.
  screen->FailCaptures(Error("boom"), 1);
  auto failed = cap->Capture(disp(0, 0));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "boom");
  EXPECT_TRUE(cap->Capture(disp(0, 0)).has_value());

  screen->SetPointer(10, 5, "text");
  // The pointer is given in screen coordinates and read relative to the display: 10 - 8 = 2.
  EXPECT_EQ(cap->CursorState(disp(1, 8)), (Cursor{2, 5, "text", true}));
  // Failed captures count too: four gave a picture, one had none to give and one was made to fail.
  EXPECT_EQ(screen->Captures(), 6);
  EXPECT_EQ(screen->Live(), 1);
  cap->Close();
  EXPECT_EQ(screen->Closes(), 1);
  cap.reset();
  EXPECT_EQ(screen->Live(), 0);
}

TEST(FakeScreen, WaitForChangeWakesWhenAPictureIsSetFromAnotherThread) {
  using namespace std::chrono_literals;
  auto screen = fake::FakeScreen::Create();
  screen->SetPicture(0, Image::Filled(4, 2, {1, 2, 3}));
  auto cap = screen->NewCapturer();
  EXPECT_TRUE(cap->WaitForChange(std::chrono::steady_clock::now() + 10s)) << "nothing captured yet";
  ASSERT_TRUE(cap->Capture(disp(0, 0)).has_value());
  EXPECT_FALSE(cap->WaitForChange(std::chrono::steady_clock::now() + 20ms));

  std::thread painter([&] { screen->SetPicture(0, Image::Filled(4, 2, {7, 7, 7})); });
  // The painter may set its picture before or after this wait begins; both must give true.
  EXPECT_TRUE(cap->WaitForChange(std::chrono::steady_clock::now() + 10s));
  painter.join();
  auto c = cap->Capture(disp(0, 0));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->image.At(0, 0), (Rgb{7, 7, 7}));
  EXPECT_FALSE(cap->WaitForChange(std::chrono::steady_clock::now() + 20ms)) << "the change was taken";
}

TEST(FakeScreen, DamageIsTheBoxOfWhatReallyChanged) {
  auto screen = fake::FakeScreen::Create();
  Image pic = Image::Filled(4, 2, {1, 2, 3});
  screen->SetPicture(0, pic);
  screen->SetPicture(1, pic);
  auto cap = screen->NewCapturer();
  // Keeps two answers apart: nullopt means the damage is unknown, an empty list means it is known
  // that nothing changed. The rectangles are copied out before the capture goes out of scope.
  auto damageOf = [&](int index) -> std::optional<std::vector<PixelRect>> {
    auto got = cap->Capture(disp(index, 0));
    EXPECT_TRUE(got.has_value());
    if (!got.has_value() || !got->damageKnown) return std::nullopt;
    return std::vector<PixelRect>(got->damage.begin(), got->damage.end());
  };
  EXPECT_EQ(damageOf(0), std::nullopt) << "first capture";

  pic.Set(1, 0, {7, 7, 7});
  pic.Set(2, 1, {7, 7, 7});
  screen->SetPicture(0, pic);
  // The changed pixels (1,0) and (2,1) span columns 1-2 and rows 0-1, so one box at (1,0), 2 wide
  // and 2 high, covers both.
  EXPECT_EQ(damageOf(0), (std::vector<PixelRect>{{1, 0, 2, 2}}));

  screen->SetPicture(0, pic);  // set again, the same pixels
  EXPECT_EQ(damageOf(0), std::vector<PixelRect>{});

  EXPECT_EQ(damageOf(1), std::nullopt) << "another display";
  screen->SetPicture(0, pic);
  // Only the capture just before serves as the base, so the earlier ones of display 0 no longer
  // help.
  EXPECT_EQ(damageOf(0), std::nullopt) << "back from another display";

  screen->SetPicture(0, Image::Filled(4, 2, {1, 2, 3}, PixelFormat::kBGRX));
  EXPECT_EQ(damageOf(0), std::nullopt) << "another pixel format";
  screen->SetPicture(0, Image::Filled(2, 2, {1, 2, 3}, PixelFormat::kBGRX));
  Display small = disp(0, 0);
  auto got = cap->Capture(small);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->damageKnown) << "another size";

  screen->SetReportsDamage(false);
  // Size and format stay the same, so only the switch can make the damage unknown.
  screen->SetPicture(0, Image::Filled(2, 2, {5, 2, 3}, PixelFormat::kBGRX));
  got = cap->Capture(small);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->damageKnown) << "switched off";

  // When the screen changes every capture, the damage is the one pixel it changes.
  screen->SetReportsDamage(true);
  screen->SetChangesEveryCapture(true);
  // This capture is the base for the next; no picture is set between them, so the screen itself
  // makes the change.
  ASSERT_TRUE(cap->Capture(small).has_value());
  got = cap->Capture(small);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->damageKnown);
  EXPECT_EQ(std::vector<PixelRect>(got->damage.begin(), got->damage.end()), (std::vector<PixelRect>{{0, 0, 1, 1}}));
}

}  // namespace
}  // namespace corvane
