// The X11 input backend, alone and under the session layer, against private Xvfb servers. A small X
// client (the Recorder) owns a window covering the screen, holds the keyboard focus and writes down
// every key, button and motion event it receives, reading keysyms at the moment each event arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "input/input_thread.h"
#include "input/session_input.h"
#include "platform/input.h"
#include "xvfb_server.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::XvfbServer;

struct XEv {
  int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned keycode = 0;
  unsigned state = 0;
  KeySym sym = NoSymbol;       // what XLookupString makes of the key in its state
  std::vector<KeySym> keySyms;  // every keysym of the keycode when the event arrived
  unsigned button = 0;
  int x = 0, y = 0;  // root coordinates
};

// A mapped, focused override-redirect window covering the screen, listening for mask (plus
// StructureNotify, which it needs to see the window mapped).
Window focusedScreenWindow(::Display* dpy, long mask) {
  const int scr = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = mask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, DisplayWidth(dpy, scr), DisplayHeight(dpy, scr), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XEvent ev;
  do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  return win;
}

class Recorder {
 public:
  explicit Recorder(const std::string& name) {
    dpy_ = XOpenDisplay(name.c_str());
    if (!dpy_) return;
    win_ = focusedScreenWindow(
        dpy_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Waits up to 5 s until pred holds for the events so far; returns them either way.
  std::vector<XEv> WaitFor(const std::function<bool(const std::vector<XEv>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return pred(events_); });
    return events_;
  }
  // Waits until n events of the given types have arrived.
  std::vector<XEv> WaitForCount(std::initializer_list<int> types, size_t n) {
    auto all = WaitFor([&](const std::vector<XEv>& evs) { return filter(evs, types).size() >= n; });
    return filter(all, types);
  }
  // Gives events that might still be on their way a moment, then returns those of the given types.
  std::vector<XEv> Settled(std::initializer_list<int> types) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(mu_);
    return filter(events_, types);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

  static std::vector<XEv> filter(const std::vector<XEv>& evs, std::initializer_list<int> types) {
    std::vector<XEv> out;
    for (const auto& e : evs) {
      if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(e);
    }
    return out;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (XPending(dpy_) == 0) poll(&p, 1, 20);
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        record(ev);
      }
    }
  }
  void record(XEvent& ev) {
    XEv r;
    r.type = ev.type;
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        return;
      case KeyPress:
      case KeyRelease: {
        r.keycode = ev.xkey.keycode;
        r.state = ev.xkey.state;
        char buf[32];
        XLookupString(&ev.xkey, buf, sizeof buf, &r.sym, nullptr);
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
        if (syms) {
          r.keySyms.assign(syms, syms + per);
          XFree(syms);
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        r.button = ev.xbutton.button;
        r.state = ev.xbutton.state;
        r.x = ev.xbutton.x_root, r.y = ev.xbutton.y_root;
        break;
      case MotionNotify:
        r.x = ev.xmotion.x_root, r.y = ev.xmotion.y_root;
        break;
      default:
        return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<XEv> events_;
};

// The character a received keysym stands for (0 for keys that are no character).
char32_t charOf(KeySym ks) {
  if (ks == XK_Return) return U'\n';
  if (ks == XK_Tab) return U'\t';
  if (ks == XK_EuroSign) return 0x20AC;
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<char32_t>(ks);
  if ((ks & 0xFF000000) == 0x01000000) return static_cast<char32_t>(ks & 0xFFFFFF);
  return 0;
}

std::u32string typedText(const std::vector<XEv>& presses) {
  std::u32string out;
  for (const auto& e : presses) {
    if (char32_t c = charOf(e.sym)) out.push_back(c);
  }
  return out;
}

// An XKB client that reads the keymap before the injector changes it and asks for map notifications
// only once the change is under way, the way Xlib starts using XKB lazily on the first key event it
// translates. It translates key presses with its own copy of the keymap, which it refreshes on every
// XkbMapNotify and core MappingNotify it receives.
class LateXkbClient {
 public:
  explicit LateXkbClient(const std::string& name) {
    dpy_ = XOpenDisplay(name.c_str());
    if (!dpy_) return;
    int op = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy_, &op, &xkbEvent_, &err, &major, &minor)) return;
    desc_ = XkbGetMap(dpy_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!desc_) return;
    initial_ = coreMapping();
    win_ = focusedScreenWindow(dpy_, KeyPressMask);
    ok_ = true;
  }
  ~LateXkbClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (desc_) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

  // From now on: wait (up to 5 s) until the server's mapping differs from the one read at start, then
  // ask for map notifications and record the characters of the key presses that arrive.
  void Start() {
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!stop_ && coreMapping() == initial_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbMapNotify, XkbAllClientInfoMask, XkbAllClientInfoMask);
      XSync(dpy_, False);
      loop();
    });
  }

  // Waits up to 5 s for n characters; returns what arrived.
  std::u32string WaitForText(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return text_.size() >= n; });
    return text_;
  }

 private:
  std::vector<KeySym> coreMapping() const {
    int per = 0;
    const int count = desc_->max_key_code - desc_->min_key_code + 1;
    KeySym* syms = XGetKeyboardMapping(dpy_, desc_->min_key_code, count, &per);
    std::vector<KeySym> out(syms, syms + static_cast<size_t>(count) * per);
    XFree(syms);
    return out;
  }
  void loop() {
    while (!stop_) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (XPending(dpy_) == 0) poll(&p, 1, 20);
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == xkbEvent_ && reinterpret_cast<XkbAnyEvent*>(&ev)->xkb_type == XkbMapNotify) {
          XkbMapChangesRec changes{};
          XkbNoteMapChanges(&changes, reinterpret_cast<XkbMapNotifyEvent*>(&ev), XkbAllClientInfoMask);
          XkbGetMapChanges(dpy_, desc_, &changes);
        } else if (ev.type == MappingNotify && ev.xmapping.request == MappingKeyboard) {
          XkbGetKeySyms(dpy_, desc_->min_key_code, desc_->max_key_code - desc_->min_key_code + 1, desc_);
        } else if (ev.type == KeyPress) {
          KeySym sym = NoSymbol;
          XkbTranslateKeyCode(desc_, static_cast<KeyCode>(ev.xkey.keycode), ev.xkey.state, nullptr, &sym);
          const char32_t c = charOf(sym);
          std::lock_guard<std::mutex> lock(mu_);
          text_.push_back(c ? c : U'?');  // a key press that gives no character shows as '?'
          cv_.notify_all();
        }
      }
    }
  }

  ::Display* dpy_ = nullptr;
  int xkbEvent_ = 0;
  XkbDescPtr desc_ = nullptr;
  std::vector<KeySym> initial_;
  Window win_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::u32string text_;
};

// A second connection for looking at the server's state.
class Probe {
 public:
  explicit Probe(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
  ~Probe() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ::Display* dpy() const { return dpy_; }
  std::vector<KeySym> Mapping() const {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy_, &lo, &hi);
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    std::vector<KeySym> out(syms, syms + (hi - lo + 1) * per);
    XFree(syms);
    return out;
  }
  // Keycodes the server considers pressed.
  std::vector<int> KeysDown() const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    std::vector<int> down;
    for (int i = 0; i < 256; ++i) {
      if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    }
    return down;
  }
  // Pointer position and button mask.
  std::tuple<int, int, unsigned> Pointer() const {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask};
  }
  KeyCode Keycode(KeySym ks) const { return XKeysymToKeycode(dpy_, ks); }

 private:
  ::Display* dpy_;
};

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    server_ = XvfbServer::Start(1280, 800, 24, {}, &err);
    ASSERT_TRUE(server_) << err;
    rec_ = std::make_unique<Recorder>(server_->Name());
    ASSERT_TRUE(rec_->ok());
    probe_ = std::make_unique<Probe>(server_->Name());
    ASSERT_TRUE(probe_->dpy());
  }

  std::unique_ptr<InputInjector> open(std::chrono::milliseconds settle = 150ms) {
    X11InputOptions opts;
    opts.display = server_->Name();
    opts.settle = settle;
    auto inj = NewX11InputInjector(opts);
    EXPECT_TRUE(inj.has_value()) << inj.error().text();
    return inj.has_value() ? std::move(inj).value() : nullptr;
  }

  // The session layer over an input thread that owns an X11 injector for this server.
  std::unique_ptr<SessionInput> session() {
    X11InputOptions opts;
    opts.display = server_->Name();
    opts.settle = 150ms;
    thread_ = std::make_shared<InputThread>([opts] { return NewX11InputInjector(opts); });
    return std::make_unique<SessionInput>(thread_);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<Probe> probe_;
  IoThread io_;
  std::shared_ptr<InputThread> thread_;
};

// ---------------------------------------------------------------------------------------------------
// Text.

TEST_F(X11InputTest, TextArrivesExactlyAndTheKeyboardMappingIsRestored) {
  auto inj = open();
  ASSERT_TRUE(inj);
  const auto before = probe_->Mapping();
  // ASCII with shifted characters, é (no key on a US layout), € and an emoji outside the basic plane.
  const std::string text = "Hi, World! 1+2=3 {x}\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\nok";
  const std::u32string want = U"Hi, World! 1+2=3 {x}\t\u00E9\u20AC\U0001F600\nok";
  Status st = inj->TypeText(text);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto presses = rec_->WaitFor([&](const std::vector<XEv>& evs) {
    return typedText(Recorder::filter(evs, {KeyPress})).size() >= want.size();
  });
  EXPECT_EQ(typedText(Recorder::filter(presses, {KeyPress})), want);
  EXPECT_EQ(probe_->Mapping(), before) << "spare keycodes were not given back their mapping";
  EXPECT_THAT(probe_->KeysDown(), ElementsAre());
}

// The recorder translates its first key event (the viewer's Shift press) while the spares for the text
// are being mapped, so it may start using XKB in the middle of the change.
TEST_F(X11InputTest, TextIsExactEvenWhileShiftIsHeld) {
  auto inj = open();
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->KeyEvent(0xA0, false, true).has_value());  // the viewer holds Shift
  ASSERT_TRUE(inj->TypeText("ab1").has_value());
  ASSERT_TRUE(inj->KeyEvent(0xA0, false, false).has_value());
  auto presses = rec_->WaitFor([](const std::vector<XEv>& evs) {
    return typedText(Recorder::filter(evs, {KeyPress})).size() >= 3;
  });
  EXPECT_EQ(typedText(Recorder::filter(presses, {KeyPress})), U"ab1");
}

// The same situation made certain: the client has read the keymap before the spares change and listens
// for map changes only after the first one.
TEST_F(X11InputTest, TextReachesAClientThatStartsListeningWhileTheMappingChanges) {
  LateXkbClient late(server_->Name());  // its window lies on top and takes the focus
  ASSERT_TRUE(late.ok());
  auto inj = open();
  ASSERT_TRUE(inj);
  late.Start();
  ASSERT_TRUE(inj->TypeText("\xC3\xA9\xC3\xB1\xC3\xA7").has_value());  // no key on a US layout
  EXPECT_EQ(late.WaitForText(3), U"\u00E9\u00F1\u00E7");
}

// ---------------------------------------------------------------------------------------------------
// Keys.

struct KeyCase {
  uint16_t vk;
  bool ext;
  KeySym want;  // a keysym of the key that must arrive
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << "vk 0x" << std::hex << c.vk << (c.ext ? " ext" : "") << " -> " << XKeysymToString(c.want);
}

TEST_F(X11InputTest, VirtualKeysReachTheirXKeys) {
  auto inj = open();
  ASSERT_TRUE(inj);
  const auto before = probe_->Mapping();
  const KeyCase cases[] = {
      {0xA0, false, XK_Shift_L},   {0xA1, false, XK_Shift_R}, {0xA2, false, XK_Control_L},
      {0xA3, true, XK_Control_R},  {0xA4, false, XK_Alt_L},   {0xA5, true, XK_Alt_R},
      {0x5B, true, XK_Super_L},    {0x5C, true, XK_Super_R},  {0x25, true, XK_Left},
      {0x25, false, XK_KP_Left},   {0x2E, true, XK_Delete},   {0x0D, false, XK_Return},
      {0x0D, true, XK_KP_Enter},   {0x41, false, XK_a},       {0x67, false, XK_KP_7},
      {0xBA, false, XK_semicolon}, {0x70, false, XK_F1},
      {0x7C, false, XK_F13},  // no key on this layout: a spare keycode carries it while it is down
  };
  for (const auto& c : cases) {
    rec_->Clear();
    Status down = inj->KeyEvent(c.vk, c.ext, true);
    Status up = inj->KeyEvent(c.vk, c.ext, false);
    ASSERT_TRUE(down.has_value() && up.has_value()) << ::testing::PrintToString(c);
    auto evs = rec_->WaitForCount({KeyPress, KeyRelease}, 2);
    ASSERT_EQ(evs.size(), 2u) << ::testing::PrintToString(c);
    EXPECT_EQ(evs[0].type, KeyPress);
    EXPECT_EQ(evs[1].type, KeyRelease);
    EXPECT_EQ(evs[0].keycode, evs[1].keycode);
    EXPECT_THAT(evs[0].keySyms, ::testing::Contains(c.want)) << ::testing::PrintToString(c);
  }
  EXPECT_EQ(probe_->Mapping(), before);
  EXPECT_THAT(probe_->KeysDown(), ElementsAre());
}

TEST_F(X11InputTest, KeyCombinationArrivesWithItsModifiers) {
  auto in = session();
  const unsigned want = ControlMask | ShiftMask;
  // Key by key, as the viewer types it.
  for (const char* code : {"ControlLeft", "ShiftLeft", "KeyA"}) RunSync(io_.executor(), in->handleKey(code, 0, true));
  for (const char* code : {"KeyA", "ShiftLeft", "ControlLeft"}) RunSync(io_.executor(), in->handleKey(code, 0, false));
  // And as a combination from the shortcut menu.
  RunSync(io_.executor(), in->sendCombo({"ControlRight", "ShiftRight", "KeyA"}));
  auto presses = rec_->WaitForCount({KeyPress}, 6);
  ASSERT_EQ(presses.size(), 6u);
  for (int i : {2, 5}) {
    EXPECT_THAT(presses[i].keySyms, ::testing::Contains(XK_a)) << i;
    EXPECT_EQ(presses[i].state & want, want) << i;
    EXPECT_EQ(presses[i].sym, static_cast<KeySym>(XK_A)) << i;
  }
  EXPECT_THAT(presses[3].keySyms, ::testing::Contains(XK_Control_R));
  EXPECT_THAT(presses[4].keySyms, ::testing::Contains(XK_Shift_R));
  EXPECT_THAT(probe_->KeysDown(), ElementsAre());
}

// ---------------------------------------------------------------------------------------------------
// Pointer.

// Splits the screen into two monitors with xrandr and returns the second, which starts at (640, 100).
std::optional<DisplayArea> secondMonitor(const std::string& name, ::Display* dpy) {
  if (testing::RunWithDisplay(name, {"xrandr", "--setmonitor", "M1", "640/170x800/210+0+0", "none"}) != 0 ||
      testing::RunWithDisplay(name, {"xrandr", "--setmonitor", "M2", "640/170x700/190+640+100", "none"}) != 0) {
    return std::nullopt;
  }
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
  std::optional<DisplayArea> out;
  for (int i = 0; i < n; ++i) {
    if (mons[i].x != 0) out = DisplayArea{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
  }
  XRRFreeMonitors(mons);
  return out;
}

TEST_F(X11InputTest, ClicksLandOnTheMatchingPixelOfASecondMonitor) {
  const auto m2 = secondMonitor(server_->Name(), probe_->dpy());
  ASSERT_TRUE(m2.has_value()) << "xrandr --setmonitor failed";
  ASSERT_EQ(m2->x, 640);
  ASSERT_EQ(m2->y, 100);
  auto in = session();
  auto click = [&](int64_t x, int64_t y, int64_t b) {
    RunSync(io_.executor(), in->handleMouse({"down", x, y, b}, m2));
    RunSync(io_.executor(), in->handleMouse({"up", x, y, b}, m2));
  };
  RunSync(io_.executor(), in->handleMouse({"move", 7, 9}, m2));
  click(100, 50, 0);
  click(101, 51, 1);
  click(102, 52, 2);
  click(int64_t{1} << 40, -(int64_t{1} << 40), 0);  // far outside: clamped to the monitor's corner
  auto moves = rec_->WaitForCount({MotionNotify}, 1);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves[0].x, 647);
  EXPECT_EQ(moves[0].y, 109);
  auto buttons = rec_->WaitForCount({ButtonPress, ButtonRelease}, 8);
  ASSERT_EQ(buttons.size(), 8u);
  const struct {
    int type;
    unsigned button;
    int x, y;
  } want[] = {{ButtonPress, 1, 740, 150},   {ButtonRelease, 1, 740, 150}, {ButtonPress, 2, 741, 151},
              {ButtonRelease, 2, 741, 151}, {ButtonPress, 3, 742, 152},   {ButtonRelease, 3, 742, 152},
              {ButtonPress, 1, 1279, 100},  {ButtonRelease, 1, 1279, 100}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(buttons[i].type, want[i].type) << i;
    EXPECT_EQ(buttons[i].button, want[i].button) << i;
    EXPECT_EQ(buttons[i].x, want[i].x) << i;
    EXPECT_EQ(buttons[i].y, want[i].y) << i;
  }
}

TEST_F(X11InputTest, WheelTurnsArriveAsButtonsFourToSeven) {
  auto inj = open();
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->MouseMove(300, 300).has_value());
  ASSERT_EQ(rec_->WaitForCount({MotionNotify}, 1).size(), 1u);
  rec_->Clear();
  const struct {
    int dx, dy;
  } turns[] = {{0, 120}, {0, -240}, {120, 0}, {-120, 0}, {0, 60}, {0, 60}, {0, 30}};
  for (const auto& t : turns) ASSERT_TRUE(inj->MouseWheel(t.dx, t.dy).has_value());
  auto presses = rec_->WaitForCount({ButtonPress}, 6);
  std::vector<unsigned> got;
  for (const auto& e : presses) got.push_back(e.button);
  // Up, down twice, right, left, and the two half notches make one up; the last 30 stays pending.
  EXPECT_THAT(got, ElementsAreArray({4u, 5u, 5u, 7u, 6u, 4u}));
  EXPECT_EQ(rec_->Settled({ButtonPress, MotionNotify}).size(), 6u);  // no extra click, no motion
  EXPECT_EQ(std::get<2>(probe_->Pointer()) & (Button4Mask | Button5Mask), 0u);
}

TEST_F(X11InputTest, FarOffCoordinatesAreKeptOnScreen) {
  auto inj = open();
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->MouseMove(INT_MAX, INT_MIN).has_value());
  auto [x, y, mask] = probe_->Pointer();
  EXPECT_EQ(x, 1279);
  EXPECT_EQ(y, 0);
  ASSERT_TRUE(inj->MouseMove(-70000, 70000).has_value());  // would wrap around in 16 bits
  std::tie(x, y, mask) = probe_->Pointer();
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 799);
}

// ---------------------------------------------------------------------------------------------------
// Nothing stays pressed.

TEST_F(X11InputTest, ReleaseInputsLeavesNoKeyOrButtonDown) {
  const DisplayArea screen{0, 0, 1280, 800};
  auto in = session();
  RunSync(io_.executor(), in->handleKey("ShiftLeft", 0, true));
  RunSync(io_.executor(), in->handleKey("KeyQ", 0, true));
  RunSync(io_.executor(), in->handleKey("F20", 0, true));  // held on a spare keycode
  RunSync(io_.executor(), in->handleMouse({"down", 10, 10, 0}, screen));
  RunSync(io_.executor(), in->handleMouse({"down", 10, 10, 2}, screen));
  EXPECT_EQ(probe_->KeysDown().size(), 3u);
  EXPECT_EQ(std::get<2>(probe_->Pointer()) & (Button1Mask | Button3Mask), unsigned(Button1Mask | Button3Mask));

  RunSync(io_.executor(), in->releaseInputs(screen));
  EXPECT_THAT(probe_->KeysDown(), ElementsAre());
  auto [x, y, mask] = probe_->Pointer();
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
  EXPECT_EQ(x, 640);  // released at the centre of the display
  EXPECT_EQ(y, 400);
  auto buttons = rec_->WaitForCount({ButtonRelease}, 2);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].x, 640);
}

TEST_F(X11InputTest, ClosingTheInjectorReleasesWhatItHoldsAndRestoresTheMapping) {
  const auto before = probe_->Mapping();
  auto inj = open(20ms);
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->KeyEvent(0xA2, false, true).has_value());
  ASSERT_TRUE(inj->KeyEvent(0x80, false, true).has_value());  // F17, on a spare keycode
  ASSERT_TRUE(inj->MouseButton(1, true, 20, 20).has_value());
  EXPECT_NE(probe_->Mapping(), before);
  EXPECT_EQ(probe_->KeysDown().size(), 2u);
  inj.reset();
  EXPECT_THAT(probe_->KeysDown(), ElementsAre());
  EXPECT_EQ(std::get<2>(probe_->Pointer()) & Button2Mask, 0u);
  EXPECT_EQ(probe_->Mapping(), before);
}

// ---------------------------------------------------------------------------------------------------
// Refusals.

TEST_F(X11InputTest, KeysWithoutKeysymAndButtonsBeyondTwoInjectNothing) {
  auto inj = open();
  ASSERT_TRUE(inj);
  Status st = inj->KeyEvent(0xFF, false, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCode::kInvalidArgument)) << st.error().text();
  EXPECT_TRUE(inj->KeyEvent(0xFF, false, false).has_value());  // releasing it is harmless
  EXPECT_TRUE(inj->MouseButton(3, true, 5, 5).has_value());
  EXPECT_TRUE(inj->MouseButton(-1, true, 5, 5).has_value());
  EXPECT_TRUE(rec_->Settled({KeyPress, KeyRelease, ButtonPress}).empty());
}

TEST(X11InputServerTest, ServerWithoutXTestIsRefusedAtOpen) {
  std::string err;
  auto server = XvfbServer::Start(640, 480, 24, {"-extension", "XTEST"}, &err);
  ASSERT_TRUE(server) << err;
  X11InputOptions opts;
  opts.display = server->Name();
  auto inj = NewX11InputInjector(opts);
  ASSERT_FALSE(inj.has_value());
  EXPECT_TRUE(inj.error().is(ErrCode::kUnavailable));
  EXPECT_EQ(inj.error().text(), "X server has no XTEST extension");

  opts.display = ":99999";
  inj = NewX11InputInjector(opts);
  ASSERT_FALSE(inj.has_value());
  EXPECT_EQ(inj.error().text(), "cannot open X display \":99999\"");
}

TEST(X11InputServerTest, LostServerGivesAnErrorNotAnExit) {
  std::string err;
  auto server = XvfbServer::Start(640, 480, 24, {}, &err);
  ASSERT_TRUE(server) << err;
  X11InputOptions opts;
  opts.display = server->Name();
  auto inj = NewX11InputInjector(opts);
  ASSERT_TRUE(inj.has_value()) << inj.error().text();
  ASSERT_TRUE((*inj)->KeyEvent(0x41, false, true).has_value());
  server->Kill();
  Status st = (*inj)->MouseMove(10, 10);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCode::kUnavailable)) << st.error().text();
  st = (*inj)->TypeText("x");
  EXPECT_FALSE(st.has_value());
  inj->reset();  // closing a dead connection is fine too
}

}  // namespace
}  // namespace corvane
