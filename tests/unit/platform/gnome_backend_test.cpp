// The gnome backend against a private headless GNOME compositor: the backend choice, the displays, the
// pictures of a Wayland client's known pattern, and input that arrives in that client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>
#include <regex>

#include "mutter_desktop.h"
#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/input.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildLines;
using testing::MutterDesktop;

Rgb patternAt(int x, int y) {
  const int bx = x / 128, by = y / 128;
  return Rgb{uint8_t(40 + (37 * bx) % 180), uint8_t(40 + (59 * by) % 180), uint8_t(40 + (83 * (bx + by)) % 180)};
}

bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// How many of the sample points show the pattern.
int patternHits(const ImageView& img, std::string* firstMiss) {
  int hits = 0;
  for (int y = 64; y < img.height; y += 128) {
    for (int x = 64; x < img.width; x += 128) {
      Rgb got = img.At(x, y), want = patternAt(x, y);
      if (near(got, want, 4)) hits++;  // the compositor renders in software, a few levels off
      else if (firstMiss && firstMiss->empty())
        *firstMiss = "at " + std::to_string(x) + "," + std::to_string(y) + " got " + std::to_string(got.r) + "," +
                     std::to_string(got.g) + "," + std::to_string(got.b);
    }
  }
  return hits;
}

int samplePoints(const ImageView& img) { return ((img.width - 64 + 127) / 128) * ((img.height - 64 + 127) / 128); }

// Captures d until the whole pattern shows at its place (the window is fullscreen at the monitor's
// corner: the compositor may show it elsewhere first); false after 20 s (a loaded machine renders
// slowly), with the first miss.
bool waitForPattern(Capturer& cap, const Display& d, std::string* miss) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = cap.Capture(d);
    if (!c.has_value()) {
      *miss = c.error().text();
      return false;
    }
    miss->clear();
    if (patternHits(c->image, miss) == samplePoints(c->image)) return true;
  }
  return false;
}

class GnomeDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    desktop_ = MutterDesktop::Start({"1280x720"}, &err).release();
    ASSERT_NE(desktop_, nullptr) << err;
    probe_ = desktop_->StartProbe(&err).release();
    ASSERT_NE(probe_, nullptr) << err;
    // Input tests need the window where the pattern says it is.
    auto cap = NewCapturer();
    ASSERT_TRUE(waitForPattern(*cap, Displays().at(0), &err)) << "the probe's window never showed in place: " << err;
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    ASSERT_NE(probe_, nullptr);
    probe_->Clear();
  }

  // A capturer that has captured once: it holds the compositor's session that input and the
  // clipboard use, as the stream of a running session does.
  std::unique_ptr<Capturer> capturing() {
    auto cap = NewCapturer();
    auto c = cap->Capture(Displays().at(0));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return cap;
  }

  // The probe's next line that starts with prefix.
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds t = 5s) {
    return probe_->WaitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, t);
  }

  static MutterDesktop* desktop_;
  static ChildLines* probe_;
};
MutterDesktop* GnomeDesktopTest::desktop_ = nullptr;
ChildLines* GnomeDesktopTest::probe_ = nullptr;

TEST_F(GnomeDesktopTest, ChoosesGnomeAndListsTheVirtualMonitor) {
  EXPECT_EQ(CurrentDesktop().backend, DesktopBackend::kGnome);
  auto ds = Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0], (Display{0, "Display 1 (1280x720)", 0, 0, 1280, 720, true}));
}

TEST_F(GnomeDesktopTest, CapturesTheClientsPatternThenReportsUnchanged) {
  auto cap = NewCapturer();
  EXPECT_EQ(cap->Name(), "PipeWire");
  const Display d = Displays().at(0);
  // The first pictures may still be from before the client's window was shown.
  std::string miss;
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto c = cap->Capture(d);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    ASSERT_EQ(c->image.width, 1280);
    ASSERT_EQ(c->image.height, 720);
    EXPECT_FALSE(c->damageKnown);  // the compositor tells no damage: the frame source compares
    miss.clear();
    seen = patternHits(c->image, &miss) == samplePoints(c->image);
  }
  ASSERT_TRUE(seen) << "the pattern never showed; first miss " << miss;
  // Nothing moves on the screen: captures soon report unchanged, with the same picture.
  bool unchanged = false;
  const auto deadline2 = std::chrono::steady_clock::now() + 5s;
  while (!unchanged && std::chrono::steady_clock::now() < deadline2) {
    auto c = cap->Capture(d);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    unchanged = c->unchanged;
    if (unchanged) EXPECT_EQ(patternHits(c->image, nullptr), samplePoints(c->image));
    else std::this_thread::sleep_for(20ms);  // the next picture of the stream, if any, comes by itself
  }
  EXPECT_TRUE(unchanged);
  // Another display (no such monitor) is an error, and a closed capturer starts again.
  EXPECT_FALSE(cap->Capture(Display{1, "Display 2", 5000, 0, 640, 480, false}).has_value());
  cap->Close();
  auto again = cap->Capture(d);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(again->unchanged);
  EXPECT_EQ(patternHits(again->image, nullptr), samplePoints(again->image));
}

TEST_F(GnomeDesktopTest, ClickLandsWithinOnePixel) {
  auto cap = capturing();
  auto in = NewInputInjector();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  const std::pair<int, int> points[] = {{700, 120}, {3, 5}, {1276, 717}};
  for (auto [x, y] : points) {
    probe_->Clear();
    ASSERT_TRUE((*in)->MouseButton(0, true, x, y).has_value());
    ASSERT_TRUE((*in)->MouseButton(0, false, x, y).has_value());
    auto press = next("button press");
    ASSERT_TRUE(press) << "no click arrived at " << x << "," << y;
    std::smatch m;
    const std::string line = *press;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("b=(\\d+) x=(-?\\d+) y=(-?\\d+)"))) << line;
    EXPECT_EQ(m[1], "272") << line;  // left
    EXPECT_LE(std::abs(std::stoi(m[2]) - x), 1) << line;
    EXPECT_LE(std::abs(std::stoi(m[3]) - y), 1) << line;
    ASSERT_TRUE(next("button release")) << x << "," << y;
  }
  // The right button is the evdev right button.
  probe_->Clear();
  ASSERT_TRUE((*in)->MouseButton(2, true, 400, 400).has_value());
  ASSERT_TRUE((*in)->MouseButton(2, false, 400, 400).has_value());
  auto right = next("button press");
  ASSERT_TRUE(right);
  EXPECT_NE(right->find("b=273"), std::string::npos) << *right;
}

TEST_F(GnomeDesktopTest, WheelTurnsByNotchesInTheViewersDirection) {
  auto cap = capturing();
  auto in = NewInputInjector();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  ASSERT_TRUE((*in)->MouseMove(640, 360).has_value());
  ASSERT_TRUE((*in)->MouseWheel(0, 120).has_value());  // one notch up
  auto up = next("axis a=0");
  ASSERT_TRUE(up);
  EXPECT_NE(up->find("v=-"), std::string::npos) << *up;
  ASSERT_TRUE((*in)->MouseWheel(0, -60).has_value());  // half a notch: nothing yet
  ASSERT_TRUE((*in)->MouseWheel(0, -60).has_value());  // the other half: one notch down
  auto down = next("axis a=0");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->find("v=-"), std::string::npos) << *down;
}

TEST_F(GnomeDesktopTest, InputNeedsTheSessionOfACapturerAndNeverStartsOne) {
  // The injector serves every session of the process: on its own it keeps no screen cast running.
  auto in = NewInputInjector();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  auto st = (*in)->MouseButton(0, true, 10, 10);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrCode::kUnavailable) << st.error().text();
  {
    auto cap = capturing();
    probe_->Clear();
    ASSERT_TRUE((*in)->MouseButton(0, true, 10, 10).has_value());
    ASSERT_TRUE((*in)->MouseButton(0, false, 10, 10).has_value());
    EXPECT_TRUE(next("button release b=272"));
  }
  // The capturer went, and the compositor's session with it.
  EXPECT_FALSE((*in)->MouseMove(20, 20).has_value());
}

TEST_F(GnomeDesktopTest, StartingASessionLeavesThePointerWhereItWas) {
  auto in = NewInputInjector();
  ASSERT_TRUE(in.has_value());
  {
    auto cap = capturing();
    ASSERT_TRUE((*in)->MouseMove(300, 200).has_value());
    ASSERT_TRUE(next("motion x=300 y=200"));
  }
  probe_->Clear();
  auto cap = capturing();  // a new session: its devices are brought up beside the pointer
  ASSERT_TRUE((*in)->MouseButton(0, true, 300, 200).has_value());
  ASSERT_TRUE((*in)->MouseButton(0, false, 300, 200).has_value());
  ASSERT_TRUE(next("button release"));
  // Every place the pointer visited is within a pixel of where it was.
  for (const std::string& l : probe_->Seen()) {
    std::smatch m;
    if (!std::regex_search(l, m, std::regex("^(motion|enter) x=(-?\\d+) y=(-?\\d+)"))) continue;
    EXPECT_LE(std::abs(std::stoi(m[2]) - 300), 1) << l;
    EXPECT_LE(std::abs(std::stoi(m[3]) - 200), 1) << l;
  }
}

TEST_F(GnomeDesktopTest, TypedTextArrivesInTheClient) {
  auto cap = capturing();
  auto in = NewInputInjector();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  const std::string text = "Hello, Wayland! 42 {x} [y] ~/a_b.c;";
  ASSERT_TRUE((*in)->TypeText(text).has_value());
  std::string got;
  while (got.size() < text.size()) {
    auto l = next("key press", 5s);
    if (!l) break;
    auto at = l->find("text=\"");
    if (at == std::string::npos) continue;
    std::string t = l->substr(at + 6);
    t.pop_back();  // closing quote
    got += t;
  }
  EXPECT_EQ(got, text);
}

TEST_F(GnomeDesktopTest, KeysByVirtualKeyAndReleasedWhenTheInjectorGoes) {
  // The capturer keeps the compositor's session (and its devices) after the injector goes, so what
  // comes up then was released by the injector itself.
  auto cap = capturing();
  auto in = NewInputInjector();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  const std::pair<uint16_t, const char*> keys[] = {
      {0x41, "keysym=0x61 text=\"a\""},  // VK A: the key, lower case without Shift
      {0x35, "keysym=0x35 text=\"5\""},  // VK 5
      {0x0D, "keysym=0xff0d"},           // Return
      {0x25, "keysym=0xff51"},           // Left (not the keypad's)
  };
  for (auto [vk, want] : keys) {
    probe_->Clear();
    ASSERT_TRUE((*in)->KeyEvent(vk, vk == 0x25, true).has_value());
    ASSERT_TRUE((*in)->KeyEvent(vk, vk == 0x25, false).has_value());
    // (Shift lines may still come from the taps that bring the keyboard up.)
    auto press = probe_->WaitFor(
        [](const std::string& l) { return l.rfind("key press", 0) == 0 && l.find("0xffe1") == std::string::npos; }, 5s);
    ASSERT_TRUE(press) << want;
    EXPECT_NE(press->find(want), std::string::npos) << *press;
    ASSERT_TRUE(next("key release")) << want;
  }
  probe_->Clear();
  ASSERT_TRUE((*in)->KeyEvent(0x10 /* VK SHIFT */, false, true).has_value());
  ASSERT_TRUE((*in)->MouseButton(0, true, 100, 100).has_value());
  ASSERT_TRUE(next("key press keysym=0xffe1"));
  ASSERT_TRUE(next("button press b=272"));
  probe_->Clear();
  in->reset();
  // Both come up when the injector goes.
  bool keyUp = false, buttonUp = false;
  while (!(keyUp && buttonUp)) {
    auto l = probe_->WaitFor(
        [](const std::string& l) { return l.rfind("key release", 0) == 0 || l.rfind("button release", 0) == 0; }, 5s);
    if (!l) break;
    keyUp = keyUp || l->find("keysym=0xffe1") != std::string::npos;
    buttonUp = buttonUp || l->find("b=272") != std::string::npos;
  }
  EXPECT_TRUE(keyUp);
  EXPECT_TRUE(buttonUp);
}

// The standard output of a command (run with a 10 s limit), or nothing when it failed.
std::optional<std::string> commandOutput(const std::string& cmd) {
  FILE* f = popen(("timeout 10 " + cmd).c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

TEST_F(GnomeDesktopTest, ClipboardBothWaysWithWaylandPrograms) {
  auto clip = NewClipboard();
  ASSERT_TRUE(clip.has_value()) << clip.error().text();
  // Without a session of the process the clipboard is unavailable: it never shares the screen itself.
  auto none = (*clip)->GetText();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ErrCode::kUnavailable) << none.error().text();

  auto cap = NewCapturer();
  ASSERT_TRUE(cap->Capture(Displays().at(0)).has_value());
  const uint32_t before = (*clip)->SequenceNumber();
  // A Wayland program copies: the number changes and the text reads back.
  const std::string copied = "from wayland \xe2\x9c\x93 line\nnext";
  pid_t copier = fork();
  if (copier == 0) {
    execlp("wl-copy", "wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", copied.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(copier, 0);
  struct Reap {
    pid_t p;
    ~Reap() {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  } reap{copier};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*clip)->SequenceNumber() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // the number is a poll by contract (the host polls it too)
  }
  ASSERT_NE((*clip)->SequenceNumber(), before) << "the copy in the Wayland program was never seen";
  auto got = (*clip)->GetText();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, copied);

  // This side copies: a Wayland program pastes it, and our own write counts as a change.
  const uint32_t mid = (*clip)->SequenceNumber();
  const std::string mine = "from the viewer: Gr\xc3\xbc\xc3\x9f" "e";
  ASSERT_TRUE((*clip)->SetText(mine).has_value());
  EXPECT_NE((*clip)->SequenceNumber(), mid);
  auto pasted = commandOutput("wl-paste --no-newline");
  ASSERT_TRUE(pasted.has_value()) << "wl-paste failed";
  EXPECT_EQ(*pasted, mine);
  auto back = (*clip)->GetText();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, mine);
  EXPECT_FALSE((*clip)->SetText(std::string("a\0b", 3)).has_value());
}

TEST(GnomeTwoMonitors, AppearAsTwoDisplaysEachCaptured) {
  std::string err;
  auto desktop = MutterDesktop::Start({"1280x720", "800x600"}, &err);
  ASSERT_TRUE(desktop) << err;
  auto ds = Displays();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_TRUE(ds[0].primary);
  EXPECT_EQ(ds[0].w * ds[0].h + ds[1].w * ds[1].h, 1280 * 720 + 800 * 600);
  EXPECT_NE(ds[0].x, ds[1].x);
  auto cap = NewCapturer();
  for (const Display& d : ds) {
    // A monitor nothing draws on may take a while for its first picture on a loaded machine.
    auto c = cap->Capture(d);
    for (int tries = 1; !c.has_value() && c.error().is(ErrCode::kUnavailable) && tries < 4; tries++) c = cap->Capture(d);
    ASSERT_TRUE(c.has_value()) << d.name << ": " << c.error().text();
    EXPECT_EQ(c->image.width, d.w) << d.name;
    EXPECT_EQ(c->image.height, d.h) << d.name;
  }
}

}  // namespace
}  // namespace corvane
