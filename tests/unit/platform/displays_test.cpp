/*
 * Checks how monitors become the numbered list of displays that a capturer takes pictures by. The
 * ordering rules are tested on plain values through OrderDisplays; the other tests run Displays(),
 * NewCapturer() and WatchDisplays() with DISPLAY pointing at a private Xvfb server, or at none.
 * DISPLAY belongs to the whole process and is not put back, so a test has to set it before asking
 * for displays.
 */
#include "platform/displays.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/capture.h"
#include "x11_painter.h"
#include "xvfb_server.h"
#undef Status

namespace corvane {
namespace {

using testing::XvfbServer;

// Index and name stay unset because OrderDisplays assigns both from the final order.
Display mon(int x, int y, int w, int h, bool primary) {
  Display d;
  d.x = x, d.y = y, d.w = w, d.h = h;
  d.primary = primary;
  return d;
}

TEST(OrderDisplays, PrimaryFirstThenRenumberedAndNamed) {
  // The primary is neither first in the input nor leftmost, so only its flag can bring it to the
  // front; the other two keep their input order.
  auto out = OrderDisplays({mon(-1280, 0, 1280, 1024, false), mon(0, 0, 1920, 1080, true), mon(1920, 0, 800, 600, false)},
                           0, 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (Display{0, "Display 1 (1920x1080)", 0, 0, 1920, 1080, true}));
  EXPECT_EQ(out[1], (Display{1, "Display 2 (1280x1024)", -1280, 0, 1280, 1024, false}));
  EXPECT_EQ(out[2], (Display{2, "Display 3 (800x600)", 1920, 0, 800, 600, false}));

  // Nothing found: one primary display of the screen's size.
  auto none = OrderDisplays({}, 1366, 768);
  ASSERT_EQ(none.size(), 1u);
  // Unlike a real monitor's, the fallback's name carries no size.
  EXPECT_EQ(none[0], (Display{0, "Display 1", 0, 0, 1366, 768, true}));
}

TEST(OrderDisplays, NoPrimaryMarkedMakesTheFirstPrimary) {
  auto out = OrderDisplays({mon(0, 0, 1024, 768, false), mon(1024, 0, 800, 600, false)}, 0, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Display{0, "Display 1 (1024x768)", 0, 0, 1024, 768, true}));
  EXPECT_EQ(out[1], (Display{1, "Display 2 (800x600)", 1024, 0, 800, 600, false}));
}

TEST(OrderDisplays, JsonKeys) {
  nlohmann::json j = Display{1, "Display 2 (640x480)", -640, 10, 640, 480, false};
  const char* want = R"js({"index":1,"name":"Display 2 (640x480)","x":-640,"y":10,"w":640,"h":480,"primary":false})js";
  // Comparing parsed values ignores key order and spacing but still catches a missing or extra
  // key.
  EXPECT_EQ(j, nlohmann::json::parse(want));
}

class DisplaysTest : public ::testing::Test {
 protected:
  // Exports the server's name because Displays(), NewCapturer() and WatchDisplays() take no server
  // argument.
  void StartServer(std::vector<std::string> extra = {}) {
    std::string err;
    server = XvfbServer::Start(1280, 800, 24, extra, &err);
    ASSERT_TRUE(server) << err;
    setenv("DISPLAY", server->Name().c_str(), 1);
  }
  int Xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    return testing::RunWithDisplay(server->Name(), args);
  }
  std::unique_ptr<XvfbServer> server;
};

TEST_F(DisplaysTest, MonitorsArePrimaryFirstAndCapturedAtTheirPlace) {
  StartServer();
  auto one = Displays();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "Display 1 (1280x800)");
  EXPECT_EQ(one[0].w, 1280);

  // Two monitors side by side; the right one is primary.
  ASSERT_EQ(Xrandr({"--setmonitor", "A", "640/100x800/100+0+0", "screen"}), 0);
  // The star marks B as primary. The geometry is pixels/millimetres: 640 px wide, 800 px high,
  // starting at x=640. B gets no output because A already holds "screen".
  ASSERT_EQ(Xrandr({"--setmonitor", "*B", "640/100x800/100+640+0", "none"}), 0);
  auto two = Displays();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (Display{0, "Display 1 (640x800)", 640, 0, 640, 800, true}));
  EXPECT_EQ(two[1], (Display{1, "Display 2 (640x800)", 0, 0, 640, 800, false}));

  testing::Painter painter(server->Name());
  // Each monitor gets its own colour, so a capture from the wrong origin shows the other one.
  painter.Fill(0, 0, 640, 800, {200, 0, 0});
  painter.Fill(640, 0, 640, 800, {0, 0, 200});
  auto cap = NewCapturer();
  auto primary = cap->Capture(two[0]);
  ASSERT_TRUE(primary.has_value()) << primary.error().text();
  // Image coordinates start at the display's corner: (0, 0) here is (640, 0) on the screen.
  EXPECT_EQ(primary->image.At(0, 0), (Rgb{0, 0, 200}));
  auto other = cap->Capture(two[1]);
  ASSERT_TRUE(other.has_value()) << other.error().text();
  // The last pixel of the left monitor; one column further right would be blue.
  EXPECT_EQ(other->image.At(639, 799), (Rgb{200, 0, 0}));
}

TEST_F(DisplaysTest, WithoutRandrOneDisplayCoversTheScreen) {
  StartServer({"-extension", "RANDR"});
  auto ds = Displays();
  ASSERT_EQ(ds.size(), 1u);
  // The same fallback as for an empty monitor list, with the size taken from the screen.
  EXPECT_EQ(ds[0], (Display{0, "Display 1", 0, 0, 1280, 800, true}));
}

TEST(DisplaysNoServer, StillOneDisplay) {
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  auto ds = Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_TRUE(ds[0].primary);
}

TEST_F(DisplaysTest, TheWatchTellsOfMonitorsAddedAndRemoved) {
  using namespace std::chrono_literals;
  StartServer();
  // Atomic because waitCalls only sleeps and handles no events, so the callback has to come from
  // another thread.
  std::atomic<int> calls{0};
  auto watch = WatchDisplays([&] { calls++; });
  ASSERT_NE(watch, nullptr);
  // Waits for a minimum, not an exact count, so several changes may be told in one call or in
  // many.
  auto waitCalls = [&](int atLeast) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (calls.load() >= atLeast) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Each step is told, and Displays() then has the new layout.
  ASSERT_EQ(Xrandr({"--setmonitor", "A", "640/100x800/100+0+0", "screen"}), 0);
  ASSERT_EQ(Xrandr({"--setmonitor", "B", "640/100x800/100+640+0", "none"}), 0);
  ASSERT_TRUE(waitCalls(1)) << "no call after two monitors were set";
  EXPECT_EQ(Displays().size(), 2u);
  const int before = calls.load();
  ASSERT_EQ(Xrandr({"--delmonitor", "B"}), 0);
  ASSERT_TRUE(waitCalls(before + 1)) << "no call after a monitor was removed";
  EXPECT_EQ(Displays().size(), 1u);
  // The count is read after the reset returns, so calls made up to then do not matter.
  watch.reset();
  const int after = calls.load();
  ASSERT_EQ(Xrandr({"--setmonitor", "C", "320/100x200/100+0+0", "none"}), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), after) << "no call once the watch is gone";
}

}  // namespace
}  // namespace corvane
