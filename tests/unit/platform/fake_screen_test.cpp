#include "platform/fake/fake_screen.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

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
  screen->FailCaptures(Error("boom"), 1);
  auto failed = cap->Capture(disp(0, 0));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "boom");
  EXPECT_TRUE(cap->Capture(disp(0, 0)).has_value());

  screen->SetPointer(10, 5, "text");
  EXPECT_EQ(cap->CursorState(disp(1, 8)), (Cursor{2, 5, "text", true}));
  EXPECT_EQ(screen->Captures(), 6);
  EXPECT_EQ(screen->Live(), 1);
  cap->Close();
  EXPECT_EQ(screen->Closes(), 1);
  cap.reset();
  EXPECT_EQ(screen->Live(), 0);
}

}  // namespace
}  // namespace corvane
