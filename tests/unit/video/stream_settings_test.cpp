/*
 * Calls the StreamSettings setters directly and reads back the state they leave. The io_context is
 * never run, so every result has to be visible as soon as the call returns. Tests that watch
 * forceKey clear it first, so a later true value must come from the setter.
 */
#include "video/stream_settings.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StreamSettings, QualityStoresEachValueInRangeAndAlwaysForcesAFullPicture) {
  struct Case {
    int64_t q, fps;
    int wantQ, wantFps;
  };
  const Case cases[] = {
      {10, 45, 60, 45},   // bad quality, good fps
      {95, 0, 95, 30},    // good quality, bad fps
      {20, 1, 20, 1},     // lower bounds
      {96, 61, 60, 30},   // both out of range
      {45, 60, 45, 60},   // a preset
  };
  asio::io_context io;
  for (const Case& c : cases) {
    StreamSettings s(io.get_executor());
    s.forceKey = false;
    s.SetQuality(c.q, c.fps);
    EXPECT_EQ(s.quality.load(), c.wantQ) << c.q << "/" << c.fps;
    EXPECT_EQ(s.maxFPS.load(), c.wantFps) << c.q << "/" << c.fps;
    // A fresh object per case makes one call give exactly 1, even when both values are replaced by
    // defaults, as with 96/61.
    EXPECT_EQ(s.qualGen.load(), 1);
    EXPECT_TRUE(s.forceKey.load());
  }
}

TEST(StreamSettings, DisplayIndexMustBeInTheList) {
  asio::io_context io;
  StreamSettings s(io.get_executor());
  s.forceKey = false;
  // With two displays the valid indexes are 0 and 1, so 2 is just past the end.
  s.SelectDisplay(2, 2);
  s.SelectDisplay(-1, 2);
  EXPECT_EQ(s.display.load(), 0);
  EXPECT_FALSE(s.forceKey.load());
  s.SelectDisplay(1, 2);
  EXPECT_EQ(s.display.load(), 1);
  EXPECT_TRUE(s.forceKey.load());
}

TEST(StreamSettings, AckWakesTheLoopAndCapsKeepsOneValue) {
  asio::io_context io;
  StreamSettings s(io.get_executor());
  s.Ack(4294967295u);
  EXPECT_EQ(s.acked.load(), 4294967295u);
  s.Ack(3);  // may go down
  EXPECT_EQ(s.acked.load(), 3u);
  EXPECT_TRUE(s.wake.TryConsume());
  EXPECT_FALSE(s.wake.TryConsume());  // two acks, one pending nudge

  s.Caps(true);
  s.Caps(false);  // dropped: the slot is full
  bool got = false, value = false;
  // try_receive runs the handler before returning, so the captured locals are already set when
  // checked.
  s.caps.try_receive([&](boost::system::error_code, bool v) { got = true, value = v; });
  EXPECT_TRUE(got);
  EXPECT_TRUE(value);
}

TEST(StreamSettings, OnlyGuardTransitionsForceAFullPicture) {
  asio::io_context io;
  StreamSettings s(io.get_executor());
  s.forceKey = false;
  s.SetHidden(false);
  EXPECT_FALSE(s.forceKey.load());
  s.SetHidden(true);
  EXPECT_TRUE(s.hidden.load());
  // exchange also clears the flag, so the repeated SetHidden(true) starts from false.
  EXPECT_TRUE(s.forceKey.exchange(false));
  s.SetHidden(true);
  EXPECT_FALSE(s.forceKey.load());
  s.SetHidden(false);
  EXPECT_TRUE(s.forceKey.load());
}

}  // namespace
}  // namespace corvane
