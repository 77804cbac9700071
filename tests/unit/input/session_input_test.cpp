/*
 * Feeds mouse, key, combination and text input through SessionInput and compares what reaches a
 * fake injector, as strings such as "key 0x41 down". The fixture chains the pieces: SessionInput
 * hands work to an InputThread, whose injector writes to log_, which the tests read and clear.
 * SessionInput remembers which keys and buttons are down, and releaseInputs lets go of them, so
 * many tests press, clear the log, release and look at what is left. Combinations and text are
 * checked against their limits, and Ctrl+Alt+Delete against a hook that may take it over.
 */
#include "input/session_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/fake/fake_input.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SessionInputTest : public ::testing::Test {
 protected:
  // The factory copies log_ into its capture under the same name, so the injector's log does not
  // depend on the fixture's member.
  explicit SessionInputTest(SessionInput::Options opts = {})
      : thread_(std::make_shared<InputThread>([log = log_]() -> Result<std::unique_ptr<InputInjector>> {
          return NewFakeInput(log);
        })),
        in_(thread_, std::move(opts)) {}

  void run(Task<void> t) { RunSync(io_.executor(), std::move(t)); }
  // With kc left at 0 there is no numeric fallback, so the name alone decides. Note that handleKey
  // takes the code before the direction.
  void key(const std::string& code, bool down, int64_t kc = 0) { run(in_.handleKey(code, kc, down)); }
  void mouse(MouseInput m, std::optional<DisplayArea> d) { run(in_.handleMouse(std::move(m), d)); }
  std::vector<std::string> events() const { return log_->Strings(); }

  IoThread io_;
  // Must stay declared above thread_, and thread_ above in_: members are initialised in this order
  // and each is built from the one before.
  std::shared_ptr<FakeInputLog> log_ = std::make_shared<FakeInputLog>();
  std::shared_ptr<InputThread> thread_;
  SessionInput in_;
};

// Covers x from -1920 to -1 and y from 0 to 1079; the last pixel is offset plus size minus one.
constexpr DisplayArea kLeftOfPrimary{-1920, 0, 1920, 1080};
// Covers x from 1280 to 2559 and y from 0 to 799. Its centre is 1280 + 640 = 1920 and 800 / 2 =
// 400, the point the release tests expect.
constexpr DisplayArea kSecond{1280, 0, 1280, 800};

// ---------------------------------------------------------------------------------------------------
// Pointer: positions land on the streamed display, clamped to it.

struct MouseCase {
  const char* what;
  // Initialisers give the action, x, y, button, then the horizontal and vertical wheel amounts;
  // what is left out keeps its default.
  MouseInput m;
  std::optional<DisplayArea> d;
  // Empty when the input must be ignored.
  std::vector<std::string> want;
};
// GoogleTest finds this by argument-dependent lookup and shows the description instead of the raw
// bytes of the case.
void PrintTo(const MouseCase& c, std::ostream* os) { *os << c.what; }

// Takes WithParamInterface because SessionInputTest already brings in ::testing::Test;
// TestWithParam would add a second copy of that base.
class MouseTest : public SessionInputTest, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(MouseTest, Injects) {
  mouse(GetParam().m, GetParam().d);
  EXPECT_EQ(events(), GetParam().want);
}

// Positions are clamped to the display first and then offset. For kSecond, x = 2^40 becomes 1279
// and lands on 1280 + 1279 = 2559, while y = -5 becomes 0; x = -100000 becomes 0 and lands on
// 1280, while y = 900 becomes 799. Wheel amounts ignore the display and are only limited to the
// range of int.
INSTANTIATE_TEST_SUITE_P(
    Cases, MouseTest,
    ::testing::Values(
        MouseCase{"origin of a display left of the primary", {"move", 0, 0}, kLeftOfPrimary, {"move -1920,0"}},
        MouseCase{"last pixel of that display", {"move", 1919, 1079}, kLeftOfPrimary, {"move -1,1079"}},
        MouseCase{"second display's offset", {"move", 10, 20}, kSecond, {"move 1290,20"}},
        MouseCase{"far right and above: clamped to the corner", {"move", int64_t{1} << 40, -5}, kSecond,
                  {"move 2559,0"}},
        MouseCase{"far left and below: clamped", {"move", -100000, 900}, kSecond, {"move 1280,799"}},
        MouseCase{"no display: virtual-desktop pixels", {"move", 100, 200}, std::nullopt, {"move 100,200"}},
        MouseCase{"middle button down at the point", {"down", 5, 6, 1}, kSecond, {"button 1 down 1285,6"}},
        MouseCase{"right button up", {"up", 5, 6, 2}, kSecond, {"button 2 up 1285,6"}},
        MouseCase{"button 3 is ignored", {"down", 5, 6, 3}, kSecond, {}},
        MouseCase{"negative button is ignored", {"down", 5, 6, -1}, kSecond, {}},
        MouseCase{"wheel passes its amounts", {"wheel", 0, 0, 0, 0, 120}, kSecond, {"wheel 0,120"}},
        MouseCase{"horizontal wheel", {"wheel", 0, 0, 0, -240, 0}, kSecond, {"wheel -240,0"}},
        MouseCase{"huge wheel amounts are clamped to int", {"wheel", 0, 0, 0, 0, int64_t{1} << 40}, kSecond,
                  {"wheel 0,2147483647"}},
        MouseCase{"unknown action", {"click", 1, 1, 0}, kSecond, {}},
        MouseCase{"action names are case-sensitive", {"Move", 1, 1}, kSecond, {}}));

TEST(StreamedDisplayTest, PicksTheIndexOrTheFirstDisplay) {
  // A local type, to show that StreamedDisplay accepts any record with these four fields.
  struct Rec {
    int x, y, w, h;
  };
  const std::vector<Rec> recs{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(StreamedDisplay(recs, 1)->x, 1920);
  // Every index outside 0..1 falls back to the first record, whose x is 0; the extremes of int64_t
  // must do so without wrapping into a valid index.
  EXPECT_EQ(StreamedDisplay(recs, 2)->x, 0);
  EXPECT_EQ(StreamedDisplay(recs, -1)->x, 0);
  EXPECT_EQ(StreamedDisplay(recs, INT64_MAX)->x, 0);
  EXPECT_EQ(StreamedDisplay(recs, INT64_MIN)->x, 0);
  // With no records there is nothing to fall back on.
  EXPECT_FALSE(StreamedDisplay(std::vector<Rec>{}, 0).has_value());
  auto d = StreamedDisplay(recs, 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->y, 0);
  EXPECT_EQ(d->w, 1280);
  EXPECT_EQ(d->h, 1024);
}

// ---------------------------------------------------------------------------------------------------
// Keys.

TEST_F(SessionInputTest, KeysMapThroughTheTableAndTheFallback) {
  key("KeyA", true);
  key("KeyA", false);
  key("ArrowLeft", true);
  // The name is not in the table, so the numeric code decides: 229 is 0xe5.
  key("Unidentified", true, 229);
  key("Unidentified", true, 0);  // no mapping: ignored
  key("Bogus", false, 300);      // out of range: ignored
  EXPECT_THAT(events(), ElementsAre("key 0x41 down", "key 0x41 up", "key 0x25 ext down", "key 0xe5 down"));
}

// ---------------------------------------------------------------------------------------------------
// Releasing what the viewer holds.

TEST_F(SessionInputTest, ReleaseLetsGoOfHeldKeysOnce) {
  key("ShiftLeft", true);
  key("KeyA", true);
  key("KeyA", false);
  log_->Clear();
  run(in_.releaseInputs(kSecond));
  // KeyA went up before the release, so only ShiftLeft is still held.
  EXPECT_THAT(events(), ElementsAre("key 0xa0 up"));
  log_->Clear();
  // The first release also forgot the keys, so a second one must not send another up.
  run(in_.releaseInputs(kSecond));
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SessionInputTest, ReleaseLetsGoOfDownButtonsAtTheDisplayCentre) {
  mouse({"down", 1, 1, 0}, kSecond);
  mouse({"down", 1, 1, 2}, kSecond);
  mouse({"up", 1, 1, 2}, kSecond);
  mouse({"down", 1, 1, 7}, kSecond);  // ignored, so nothing to release for it
  log_->Clear();
  run(in_.releaseInputs(kSecond));
  // The release goes to the centre of the display, not to 1281,1 where the button went down.
  EXPECT_THAT(events(), ElementsAre("button 0 up 1920,400"));
  log_->Clear();
  run(in_.releaseInputs(kSecond));
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SessionInputTest, ReleaseWithoutDisplayStillReleasesButtons) {
  mouse({"down", 3, 4, 1}, std::nullopt);
  log_->Clear();
  run(in_.releaseInputs(std::nullopt));
  // Without a display there is no centre, and the point of the press is not used either: the
  // button goes up at 0,0.
  EXPECT_THAT(events(), ElementsAre("button 1 up 0,0"));
}

TEST_F(SessionInputTest, ReleasingOneVariantOfAKeyReleasesTheOtherToo) {
  // Pressed as Enter, released as the keypad's Enter: on X these are two keys, so both must go up.
  key("Enter", true);
  // The variant named by the event goes up first, then the plain one that is still held. A key
  // with no other variant held gets a single up, as KeyA does in the mapping test.
  key("NumpadEnter", false);
  EXPECT_THAT(events(), ElementsAre("key 0x0d down", "key 0x0d ext up", "key 0x0d up"));
  log_->Clear();
  run(in_.releaseInputs(kSecond));
  EXPECT_THAT(events(), IsEmpty());

  key("Enter", true);
  // Both variants share code 0x0d and differ only in the extended flag, so they must be remembered
  // as two held keys.
  key("NumpadEnter", true);
  log_->Clear();
  run(in_.releaseInputs(kSecond));
  EXPECT_THAT(events(), ElementsAre("key 0x0d up", "key 0x0d ext up"));
}

TEST_F(SessionInputTest, AKeyWhosePressFailedIsStillReleased) {
  // From here injections fail and leave no event in the log. SessionInput must count the key and
  // button as held all the same, or the release below would skip them.
  log_->FailWith(Error(ErrCode::kFailedPrecondition, "X server refused key press"));
  key("ControlLeft", true);
  mouse({"down", 1, 1, 0}, kSecond);
  // Lifted before the release, so that the ups can reach the log.
  log_->FailWith(std::nullopt);
  run(in_.releaseInputs(kSecond));
  EXPECT_THAT(events(), ElementsAre("key 0xa2 up", "button 0 up 1920,400"));
}

TEST_F(SessionInputTest, ReleaseFromAnotherTaskDuringKeysLeavesNothingHeld) {
  // The guard, on a thread of its own, releases while the receive loop is pressing keys; whatever order
  // they end up in, every press is followed by a release.
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  // Gives the releases a different I/O thread from the one key() uses, so the two kinds of task
  // really overlap.
  IoThread guardIo;
  std::thread guard([&] {
    while (!done.load()) RunSync(guardIo.executor(), in_.releaseInputs(kSecond));
  });
  for (int i = 0; i < kRounds; ++i) key(i % 2 ? "KeyB" : "ShiftRight", true);
  done = true;
  // Joined before the final release: a key pressed after the guard's last pass is still held at
  // this point, and only that release lets it go.
  guard.join();
  run(in_.releaseInputs(kSecond));
  const auto all = log_->Events();
  ASSERT_FALSE(all.empty());
  // The last event for each key is a release.
  std::map<uint16_t, bool> lastDown;
  // Walks the log in order, so a later event overwrites an earlier one and the value left is the
  // last state of the key.
  for (const auto& e : all) lastDown[e.vk] = e.down;
  for (const auto& [vk, down] : lastDown) EXPECT_FALSE(down) << "key " << vk << " left down";
}

// ---------------------------------------------------------------------------------------------------
// Key combinations.

TEST_F(SessionInputTest, ComboPressesInOrderAndReleasesInReverseWithItsWaits) {
  run(in_.sendCombo({"MetaLeft", "KeyR"}));
  key("KeyX", true);  // the next event waits for the combination's last pause
  const auto ev = log_->Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_THAT(log_->Strings(), ElementsAre("key 0x5b ext down", "key 0x52 down", "key 0x52 up", "key 0x5b ext up",
                                           "key 0x58 down"));
  // Each press is followed by a pause of 20 ms and each release by one of 10 ms. Only lower bounds
  // are checked, since a busy machine can stretch any pause.
  EXPECT_GE(ev[1].at - ev[0].at, 20ms);
  EXPECT_GE(ev[2].at - ev[1].at, 20ms);
  EXPECT_GE(ev[3].at - ev[2].at, 10ms);
  EXPECT_GE(ev[4].at - ev[3].at, 10ms);
}

TEST_F(SessionInputTest, ComboSkipsUnknownNamesAndIsNotRememberedAsHeld) {
  // "229" counts as a name here, not as a numeric code, so it is skipped like NoSuchKey.
  run(in_.sendCombo({"ControlLeft", "NoSuchKey", "229", "KeyC"}));
  EXPECT_THAT(events(), ElementsAre("key 0xa2 down", "key 0x43 down", "key 0x43 up", "key 0xa2 up"));
  log_->Clear();
  run(in_.releaseInputs(kSecond));
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SessionInputTest, ComboOfOnlyUnknownOrTooManyKeysInjectsNothing) {
  run(in_.sendCombo({"Nope", "Nada"}));
  run(in_.sendCombo({}));
  // One key over the limit drops the whole combination; it is not cut down to the first
  // kMaxComboKeys.
  run(in_.sendCombo(std::vector<std::string>(SessionInput::kMaxComboKeys + 1, "KeyA")));
  EXPECT_THAT(events(), IsEmpty());
}

struct SasCase {
  const char* what;
  std::vector<std::string> keys;
  bool hookSet;
  bool hookFails;
  int wantCalls;
  // Two events per key, down and up: three keys give 6, four give 8, and 0 means the hook took the
  // combination.
  size_t wantEvents;
};
void PrintTo(const SasCase& c, std::ostream* os) { *os << c.what; }

// Builds its own SessionInput in the test body, because the options depend on the parameter.
class SasTest : public ::testing::TestWithParam<SasCase> {};

TEST_P(SasTest, CtrlAltDelete) {
  const SasCase& c = GetParam();
  auto calls = std::make_shared<std::atomic<int>>(0);
  SessionInput::Options opts;
  // Otherwise requestSAS stays unset, and the combination must be injected as keys.
  if (c.hookSet) {
    opts.requestSAS = [calls, fails = c.hookFails]() -> Status {
      ++*calls;
      if (fails) return Unavailable("service not reachable");
      return Ok();
    };
  }
  IoThread io;
  auto log = std::make_shared<FakeInputLog>();
  auto th = std::make_shared<InputThread>([log]() -> Result<std::unique_ptr<InputInjector>> { return NewFakeInput(log); });
  SessionInput in(th, opts);
  RunSync(io.executor(), in.sendCombo(c.keys));
  EXPECT_EQ(calls->load(), c.wantCalls);
  EXPECT_EQ(log->Events().size(), c.wantEvents) << ::testing::PrintToString(log->Strings());
}

// Unknown names are dropped before the keys are counted, so Ctrl, Nope, Alt, Delete still asks the
// hook. A fourth known key, as in Ctrl+Alt+Shift+Delete, makes it an ordinary combination and the
// hook is not called.
INSTANTIATE_TEST_SUITE_P(
    Cases, SasTest,
    ::testing::Values(
        SasCase{"hook set: asks and injects nothing", {"ControlLeft", "AltLeft", "Delete"}, true, false, 1, 0},
        SasCase{"right-hand keys count too", {"ControlRight", "AltRight", "Delete"}, true, false, 1, 0},
        SasCase{"unknown names do not count", {"ControlLeft", "Nope", "AltLeft", "Delete"}, true, false, 1, 0},
        SasCase{"failing hook falls back to the keys", {"ControlLeft", "AltLeft", "Delete"}, true, true, 1, 6},
        SasCase{"no hook: the keys", {"ControlLeft", "AltLeft", "Delete"}, false, false, 0, 6},
        SasCase{"four keys are an ordinary combination", {"ControlLeft", "AltLeft", "ShiftLeft", "Delete"}, true,
                false, 0, 8},
        SasCase{"Ctrl+Alt+Insert is not it", {"ControlLeft", "AltLeft", "Insert"}, true, false, 0, 6}));

// ---------------------------------------------------------------------------------------------------
// Text.

TEST_F(SessionInputTest, TextUpToTheLimitIsTypedUnchanged) {
  // Three characters in 2 + 3 + 4 = 9 bytes of UTF-8, which must arrive byte for byte; the limit
  // counts bytes, not characters.
  const std::string accented = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
  run(in_.typeText(accented));
  const std::string limit(SessionInput::kMaxTextBytes, 'x');
  run(in_.typeText(limit));
  // Text over the limit is dropped as a whole, not shortened to fit.
  run(in_.typeText(limit + "y"));  // 5,001 bytes: ignored
  run(in_.typeText(""));
  EXPECT_THAT(events(), ElementsAre("text " + accented, "text " + limit));
}

}  // namespace
}  // namespace corvane
