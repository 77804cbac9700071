// The adaptive codec rule on scripted rounds: busy windows, the two thresholds and the dwell time.
#include "video/adaptive_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ChangedFraction, SumsTheRectanglesOverThePicture) {
  const RectT tiles[] = {{0, 0, 64, 64}, {64, 0, 64, 64}};
  EXPECT_DOUBLE_EQ(ChangedFraction(tiles, 128, 128), 0.5);
  EXPECT_DOUBLE_EQ(ChangedFraction({}, 128, 128), 0.0);
  const RectT whole[] = {{0, 0, 1920, 1080}};
  EXPECT_DOUBLE_EQ(ChangedFraction(whole, 1920, 1080), 1.0);
  EXPECT_DOUBLE_EQ(ChangedFraction(whole, 0, 0), 0.0);
}

// Rounds as characters: 'W' most of the screen changed, 's' a little, '.' nothing; each round 10 ms
// after the previous. The result is the codec after each round: 'j' or 'H'.
std::string play(const AdaptiveRule& rule, const std::string& rounds) {
  auto t = Clock::time_point{} + 1h;
  AdaptiveCodec a(rule, t);
  std::string out;
  for (char c : rounds) {
    t += 10ms;
    const double f = c == 'W' ? 0.9 : c == 's' ? 0.05 : 0.0;
    const bool switched = a.Observe(f, t);
    out += a.h264() ? 'H' : 'j';
    if (switched && out.size() >= 2) {
      EXPECT_NE(out[out.size() - 2], out.back()) << "a switch changes the codec";
    }
  }
  return out;
}

TEST(AdaptiveCodec, FollowsTheAreaWithHysteresisAndDwell) {
  const AdaptiveRule quick{.window = 5, .busyArea = 0.3, .upBusy = 4, .downBusy = 1, .dwell = 0ms};
  AdaptiveRule slow = quick;
  slow.dwell = 100ms;  // ten rounds: up at the tenth, down not before the twentieth (sixteenth without)
  struct Case {
    const char* name;
    AdaptiveRule rule;
    std::string rounds, want;
  };
  const Case cases[] = {
      {"small changes stay on JPEG", quick, "ssssssssss", "jjjjjjjjjj"},
      {"one noisy frame does not switch", quick, "sssWsssssW", "jjjjjjjjjj"},
      {"three of five busy is not enough", quick, "WWW..WWW..WWW", "jjjjjjjjjjjjj"},
      {"a window must fill before the first switch", quick, "WWWW", "jjjj"},
      {"sustained motion switches up", quick, "WWWWWWW", "jjjjHHH"},
      {"a short pause keeps H.264", quick, "WWWWW..WWW", "jjjjHHHHHH"},
      {"calm switches back", quick, "WWWWW.....", "jjjjHHHHjj"},
      {"two busy rounds of five stay up", quick, "WWWWW.W.W.W.", "jjjjHHHHHHHH"},
      {"the dwell time holds the codec", slow, "WWWWWWWWWWWW..........", "jjjjjjjjjHHHHHHHHHHjjj"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.rule, c.rounds), c.want) << c.name;
}

}  // namespace
}  // namespace corvane
