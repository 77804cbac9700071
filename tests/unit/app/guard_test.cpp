// The screen guard: window classification, remote-tool detection, the per-session loop against a
// scripted desktop, and the host service's alert list.
#include "app/guard.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/host_service.h"
#include "app/host_session.h"
#include "platform/fake/fake_guard.h"
#include "platform/fake/fake_screen.h"
#include "video/frame_source.h"
#include "platform/fake/fake_input.h"
#include "proto/mem_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------------
// Classification.

struct ClassifyCase {
  std::string title, image;
  // Holds plain title keywords and, with a leading "-", switches that turn a kind of detection
  // off.
  Strings privacy;
  std::string want;
};

// Titles match by substring but image names as a whole, apart from an ".exe" ending, so
// "keepassxc-proxy" is not taken for "keepassxc". Switches are trimmed and lower-cased like
// keywords. "-bank" and "-password" each silence one kind, "-all" also silences the organisation's
// own keywords, and an unknown switch such as "-other" changes nothing.
TEST(ClassifyWindow, Table) {
  const std::vector<ClassifyCase> cases = {
      // Banking and payment keywords, substrings of the lower-cased title.
      {"Log in to your PayPal account - Chromium", "", {}, "bank"},
      {"PAYPAL", "", {}, "bank"},
      {"Online Banking | Example Bank", "", {}, "bank"},
      {"Send money - Wise.com", "", {}, "bank"},
      {"K PLUS", "", {}, "bank"},
      {"Binance - Buy crypto", "", {}, "bank"},
      {"MoMo", "", {}, "bank"},
      {"ธนาคารกรุงเทพ - บริการออนไลน์", "", {}, "bank"},
      {"โอนเงิน", "", {}, "bank"},
      {"支付宝 - 网上支付", "", {}, "bank"},
      {"中国工商银行 网上银行", "", {}, "bank"},
      {"みずほ銀行", "", {}, "bank"},
      {"신한은행", "", {}, "bank"},
      // Case folding beyond ASCII: the Vietnamese keyword matches an upper-case title.
      {"NGÂN HÀNG VIETCOMBANK", "", {}, "bank"},
      // Password managers by title, and by image name in both the listed and the Linux form.
      {"Vault - Bitwarden", "", {}, "password"},
      {"My Password Manager", "", {}, "password"},
      {"Passwords.kdbx", "keepassxc", {}, "password"},
      {"Passwords.kdbx", "keepassxc.exe", {}, "password"},
      {"Passwords.kdbx", "1password", {}, "password"},
      {"Passwords.kdbx", "keepassxc-proxy", {}, ""},
      {"Passwords.kdbx", "", {}, ""},
      // The organisation's keywords, trimmed and lower-cased.
      {"Payroll 2024.xlsx", "", {"  PAYROLL "}, "privacy"},
      {"Payroll 2024.xlsx", "", {"-bank", "Payroll"}, "privacy"},
      {"Notes", "", {"payroll", ""}, ""},
      // Order: banking before the organisation's keywords.
      {"PayPal payroll", "", {"payroll"}, "bank"},
      // Switches.
      {"PayPal", "", {"-bank"}, ""},
      {"PayPal", "", {" -BANK "}, ""},
      {"Bitwarden", "", {"-bank"}, "password"},
      {"Bitwarden", "", {"-password"}, ""},
      {"x", "keepassxc", {"-password"}, ""},
      {"PayPal", "", {"-password"}, "bank"},
      {"PayPal", "", {"-all"}, ""},
      {"Payroll", "", {"-all", "payroll"}, ""},
      {"PayPal", "", {"-other"}, "bank"},
      {"-other", "", {"-other"}, ""},  // a switch is never a title keyword
      // Nothing sensitive.
      {"Terminal", "xterm", {}, ""},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyWindow(c.title, c.image, c.privacy), c.want)
        << "title \"" << c.title << "\" image \"" << c.image << "\" privacy " << ::testing::PrintToString(c.privacy);
  }
}

TEST(ClassifyWindow, InvalidUtf8TitleStillMatches) {
  // Broken bytes around a keyword neither hide it nor count as a match themselves, so a program
  // cannot escape detection merely because its title is badly encoded.
  EXPECT_EQ(classifyWindow("\xff\xfePayPal\xc3", "", {}), "bank");
  EXPECT_EQ(classifyWindow("\xff\xfe\x80", "", {}), "");
}

TEST(LowerText, UnicodeAndBrokenBytes) {
  EXPECT_EQ(LowerText("ABC xyz"), "abc xyz");
  EXPECT_EQ(LowerText("ÀÉÎ ΑΒΓ ДЖ"), "àéî αβγ дж");
  EXPECT_EQ(LowerText("ธนาคาร"), "ธนาคาร");
  // Bytes that do not form a character are copied through in place while the letters around them
  // are still lowered. The literals are split because the B after \xff would otherwise be read as
  // another hex digit.
  EXPECT_EQ(LowerText("A\xff"
                      "B\xe0\x80"),
            "a\xff"
            "b\xe0\x80");
}

TEST(RemoteToolsIn, Table) {
  const Strings names = {"bash",          "anydesk",     "teamviewer_desktop", "rustdesk.exe", "sleep",
                         "remoting_host", "ateraagent",  "za_connect",         "aa_v3.exe",    "chromium",
                         "anydesk",       "mydwagent-x", "remote-pc",          "team viewer"};
  // The result is a set, so "anydesk", listed twice, appears once, and names are given back as
  // they came, ".exe" included. "mydwagent-x" counts although the tool's name is only a part of
  // it, whereas "remote-pc" and "team viewer" are near misses that must stay out.
  EXPECT_EQ(remoteToolsIn(names),
            (std::set<std::string>{"aa_v3.exe", "anydesk", "ateraagent", "mydwagent-x", "remoting_host", "rustdesk.exe",
                                   "teamviewer_desktop", "za_connect"}));
  EXPECT_TRUE(remoteToolsIn({}).empty());
  EXPECT_TRUE(remoteToolsIn({"", "xterm"}).empty());
}

// ---------------------------------------------------------------------------------------------------
// The guard loop on a session over an in-memory channel, against a scripted desktop.

std::pair<std::shared_ptr<Secure>, std::shared_ptr<Secure>> securePair(Executor ex) {
  // The two ends receive the keys in swapped order, so each opens what the other seals.
  auto [a, b] = NewMemConnPair(ex);
  crypto::Key32 h2v{}, v2h{};
  h2v.fill(0x11);
  v2h.fill(0x22);
  return {*Secure::Create(ex, a, h2v, v2h), *Secure::Create(ex, b, v2h, h2v)};
}

// The viewer's reader and the guard loop are both spawned on io_ and move only while a test pumps
// it. A test changes desk_, lets some ticks pass, and then compares the notices the viewer
// received with the alerts the host raised.
class GuardLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(host_, viewer_) = securePair(io_.get_executor());
    root_ = Context::Root(io_.get_executor());
    desk_ = fake::FakeDesktop::Create();
    desk_->SetForeground("Terminal", "xterm");
    // "anydesk" is already running before a guard starts. It gives the tests a known tool that
    // must not be reported as new.
    desk_->SetProcesses({"bash", "anydesk", "xterm"});
    inputLog_ = std::make_shared<FakeInputLog>();
    HostSessionHooks hooks;
    // The input thread's factory holds the shared log itself, so it does not depend on the
    // fixture.
    auto log = inputLog_;
    hooks.input =
        std::make_shared<InputThread>([log]() -> Result<std::unique_ptr<InputInjector>> { return NewFakeInput(log); });
    session_ = HostSession::newHostSession("abcdef0123456789", "203.0.113.7", "relay", host_, hooks, root_);
    session_->onAlert = [this](const std::string& kind, const std::string& detail) {
      alerts_.push_back(kind + ":" + detail);
    };
    // The viewer's side: every "guard" notice, in order.
    Spawn(io_.get_executor(), readViewer(), "viewer reader");
  }
  void TearDown() override {
    root_->Cancel();
    (void)host_->Close();
    (void)viewer_->Close();
    // The predicate is constantly false, so this simply pumps io_ for 50 ms. The cancelled
    // coroutines use members of this fixture and need that time to end before the members are
    // destroyed.
    runUntil([] { return false; }, 50ms);
  }

  Task<void> readViewer() {
    // The coroutine holds its own reference, so the channel stays alive while a read is pending.
    auto v = viewer_;
    while (true) {
      // The deadline is renewed for each message, so it limits the silence between messages, not
      // the length of the test.
      v->Conn().SetReadDeadline(Clock::now() + 30s);
      auto m = co_await v->Recv();
      if (!m.has_value()) co_return;
      if (m->kind != kKindJSON) continue;
      auto j = json::parse(m->payload.begin(), m->payload.end(), nullptr, false);
      if (j.is_object() && j.value("t", "") == "guard") notices_.push_back(j);
    }
  }

  // Kept apart from SetUp so that a test can first arrange the desktop or set the session's
  // privacy list, and then let the loop take its first look.
  void startGuard(Duration tick = 20ms) {
    GuardOptions o;
    auto d = desk_;
    o.newPlatform = [d] { return d->NewPlatform(); };
    o.tick = tick;
    Spawn(io_.get_executor(), guardLoop(session_, o), "guard loop");
  }

  // Returns the predicate's last answer, so a timeout shows as false. Called with a predicate that
  // stays false, it serves as a plain wait that keeps io_ running.
  bool runUntil(std::function<bool()> pred, Duration limit = 5s) {
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
      io_.run_for(2ms);
      if (io_.stopped()) io_.restart();
    }
    return pred();
  }
  // Lets n more ticks of the loop happen.
  void ticks(int n) {
    // Ticks are counted by how often the loop asks for the window in front. Waiting for that
    // count, rather than for a fixed time, keeps the tests steady on a slow machine.
    int from = desk_->ForegroundCalls();
    ASSERT_TRUE(runUntil([&] { return desk_->ForegroundCalls() >= from + n; })) << "the guard stopped ticking";
    // The tick's own work (notice, alert) follows the read; give it a moment.
    runUntil([] { return false; }, 10ms);
  }
  // The session's run() is not started in this fixture, so the message goes straight to handleJSON
  // instead of through the viewer's channel. The call returns once the session has handled it.
  void press(const std::string& text) {
    bool done = false;
    asio::co_spawn(
        io_,
        [this, text]() -> Task<void> {
          co_await session_->handleJSON(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        },
        [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }

  asio::io_context io_;
  std::shared_ptr<Secure> host_, viewer_;
  ContextPtr root_;
  std::shared_ptr<fake::FakeDesktop> desk_;
  std::shared_ptr<FakeInputLog> inputLog_;
  std::shared_ptr<HostSession> session_;
  std::vector<json> notices_;
  Strings alerts_;
};

TEST_F(GuardLoopTest, DesktopThatCannotTellTheWindowInFrontSaysSoOnce) {
  // Not knowing the window in front is different from seeing a harmless one: the viewer is told
  // that the guard is unavailable, but the picture is not hidden.
  desk_->SetForegroundKnown(false);
  desk_->SetForeground("", "");
  startGuard();
  ASSERT_TRUE(runUntil([&] { return !notices_.empty(); }));
  ticks(3);
  ASSERT_EQ(notices_.size(), 1u);
  // This json type sorts its keys, so dump() gives the same text whatever order the sender used.
  EXPECT_EQ(notices_[0].dump(), R"({"hidden":false,"reason":"@guard.unavailable","t":"guard"})");
  EXPECT_FALSE(session_->stream->hidden.load());
}

TEST_F(GuardLoopTest, BankingWindowHidesOnceAndAlertsOnce) {
  startGuard();
  // The key goes down and is deliberately not released by the viewer, so that the hiding below has
  // a held key to deal with.
  press(R"({"t":"k","code":"KeyA","kc":65,"down":true})");
  ticks(2);
  EXPECT_FALSE(session_->stream->hidden.load());
  EXPECT_TRUE(notices_.empty());

  // Cleared by hand, so the true found further down must have been set by the change to hidden.
  // The same is done again before the window goes away, because the change back needs a whole
  // picture too.
  session_->stream->forceKey = false;
  desk_->SetForeground("Pay with PayPal - Chromium", "chromium");
  ASSERT_TRUE(runUntil([&] { return !notices_.empty(); }));
  EXPECT_EQ(notices_[0].dump(), R"({"hidden":true,"reason":"bank","t":"guard"})");
  EXPECT_TRUE(session_->stream->hidden.load());
  EXPECT_TRUE(session_->stream->forceKey.load());
  // The key the viewer held is let go on the host.
  ASSERT_TRUE(runUntil([&] {
    // 0x41 is 65, the key code sent in the press above. The release goes through the input thread,
    // so the test waits for it to appear in the log rather than looking once.
    auto ev = inputLog_->Strings();
    return std::find(ev.begin(), ev.end(), "key 0x41 up") != ev.end();
  })) << ::testing::PrintToString(inputLog_->Strings());
  // Four more ticks with the same window in front: a loop that acted on the state rather than on
  // its change would add a notice and an alert at each of them.
  ticks(4);
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(alerts_, Strings{"bank:Pay with PayPal - Chromium"});

  // A new title while hidden is a new alert; the same title again later is not (the service drops
  // duplicates it still holds, the loop only compares with the previous tick).
  desk_->SetForeground("PayPal - Summary", "chromium");
  ticks(3);
  EXPECT_EQ(alerts_, (Strings{"bank:Pay with PayPal - Chromium", "bank:PayPal - Summary"}));
  EXPECT_EQ(notices_.size(), 1u);

  session_->stream->forceKey = false;
  desk_->SetForeground("Terminal", "xterm");
  ASSERT_TRUE(runUntil([&] { return notices_.size() == 2; }));
  // The end of hiding is told with an empty reason, and it raises no alert.
  EXPECT_EQ(notices_[1].dump(), R"({"hidden":false,"reason":"","t":"guard"})");
  EXPECT_FALSE(session_->stream->hidden.load());
  EXPECT_TRUE(session_->stream->forceKey.load());
  ticks(3);
  EXPECT_EQ(notices_.size(), 2u);
  EXPECT_EQ(alerts_.size(), 2u);
}

TEST_F(GuardLoopTest, AllowShowsForTheRestOfTheSession) {
  // A switch and a keyword in one list: the first takes banking detection away while the second
  // still hides the payroll window.
  session_->privacy = {"-bank", "Payroll"};
  startGuard();
  desk_->SetForeground("PayPal", "chromium");
  ticks(3);
  EXPECT_FALSE(session_->stream->hidden.load()) << "banking detection is switched off";
  desk_->SetForeground("Payroll 2024 - LibreOffice Calc", "soffice.bin");
  ASSERT_TRUE(runUntil([&] { return notices_.size() == 1; }));
  EXPECT_EQ(notices_[0]["reason"], "privacy");
  EXPECT_EQ(alerts_, Strings{"privacy:Payroll 2024 - LibreOffice Calc"});

  // The payroll window stays in front, so it is the permission alone that makes the loop show the
  // picture again.
  session_->AllowSensitive();
  ASSERT_TRUE(runUntil([&] { return notices_.size() == 2; }));
  EXPECT_EQ(notices_[1].dump(), R"({"hidden":false,"reason":"","t":"guard"})");
  // A password manager has not been seen in this session yet. The permission covers this kind as
  // well, not just the one that was hidden when it was given, and no alert is raised for it
  // either.
  desk_->SetForeground("Vault - Bitwarden", "bitwarden");
  ticks(4);
  EXPECT_FALSE(session_->stream->hidden.load());
  EXPECT_EQ(notices_.size(), 2u);
  EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(GuardLoopTest, AllSwitchHidesNothing) {
  session_->privacy = {"-all", "payroll"};
  startGuard();
  for (const char* t : {"PayPal", "Bitwarden", "Payroll"}) {
    // The image name is a password manager's, so each of these windows would be hidden for its
    // program even if its title were harmless.
    desk_->SetForeground(t, "keepassxc");
    ticks(2);
  }
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(GuardLoopTest, NewRemoteToolReportedOnceAndStartersNever) {
  startGuard(10ms);
  ticks(8);
  EXPECT_TRUE(alerts_.empty()) << "anydesk ran before the session";
  // Counting starts here because 4 + 12 ticks follow. One reading in four ticks makes about 4
  // readings; the bounds of 3 and 6 leave room for where the count begins and for ticks that pass
  // during the extra waits.
  int procCallsBefore = desk_->ProcessCalls();
  // "rustdesk" is listed twice, as a program with two processes would be, and still gives one
  // alert.
  desk_->SetProcesses({"bash", "anydesk", "xterm", "rustdesk", "rustdesk", "sleep"});
  ticks(4);
  EXPECT_EQ(alerts_, Strings{"remotetool:rustdesk"});
  ticks(12);
  EXPECT_EQ(alerts_, Strings{"remotetool:rustdesk"});
  // The list is read every fourth tick only.
  EXPECT_LE(desk_->ProcessCalls() - procCallsBefore, 6);
  EXPECT_GE(desk_->ProcessCalls() - procCallsBefore, 3);
  // A tool that stops and starts again is not reported twice; another new one is.
  desk_->SetProcesses({"bash"});
  // Four ticks contain a reading of the list, so the loop really sees "rustdesk" gone before it
  // comes back.
  ticks(4);
  desk_->SetProcesses({"rustdesk", "teamviewer"});
  ticks(5);
  EXPECT_EQ(alerts_, (Strings{"remotetool:rustdesk", "remotetool:teamviewer"}));
}

TEST_F(GuardLoopTest, EndsWithTheSessionAndClosesThePlatform) {
  startGuard();
  ticks(2);
  // Live() counts the platform objects still in existence: one while the loop runs, none once it
  // has ended and let go of its own.
  EXPECT_EQ(desk_->Live(), 1);
  session_->close();
  ASSERT_TRUE(runUntil([&] { return desk_->Live() == 0; }));
  int calls = desk_->ForegroundCalls();
  // At a tick of 20 ms this wait would hold about five reads, so an unchanged count shows that the
  // loop has ended and is not merely between two ticks.
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(desk_->ForegroundCalls(), calls);
}

// ---------------------------------------------------------------------------------------------------
// Alerts kept by the host service.

// ---------------------------------------------------------------------------------------------------
// The check of every picture.

struct PictureCase {
  const char* name;
  std::function<void(fake::FakeDesktop&)> change;  // what the desktop does before the check
  Strings privacy;
  bool allowed;
  bool want;
};

TEST(PictureGuard, Table) {
  const std::vector<PictureCase> cases = {
      {"an ordinary window in front", [](auto& d) { d.SetForeground("Terminal", "xterm"); }, {}, false, false},
      {"a banking window in front", [](auto& d) { d.SetForeground("Pay with PayPal - Checkout"); }, {}, false, true},
      {"a password manager by its program", [](auto& d) { d.SetForeground("vault.kdbx", "keepassxc"); }, {}, false, true},
      {"the organisation's keyword", [](auto& d) { d.SetForeground("Payroll 2027"); }, {"payroll"}, false, true},
      {"banking switched off", [](auto& d) { d.SetForeground("PayPal"); }, {"-bank"}, false, false},
      {"allowed for the session", [](auto& d) { d.SetForeground("PayPal"); }, {}, true, false},
      // Drawn before the window manager makes it the active window.
      {"a banking window just mapped", [](auto& d) { d.MapWindow("PayPal Login"); }, {}, false, true},
      {"an ordinary window just mapped", [](auto& d) { d.MapWindow("Calculator"); }, {}, false, false},
      {"a mapped banking window, allowed", [](auto& d) { d.MapWindow("PayPal Login"); }, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desk = fake::FakeDesktop::Create();
    desk->SetForeground("Terminal", "xterm");
    auto allowed = std::make_shared<std::atomic<bool>>(c.allowed);
    // A grace of 10 s cannot run out within a row, so the rows about mapped windows do not depend
    // on how fast the test runs.
    PictureGuard g(desk->NewPlatform(), c.privacy, allowed, 10s);
    // The first question is asked with the terminal in front, so a true from the second one must
    // come from the change made in between.
    EXPECT_FALSE(g.HideNow());
    c.change(*desk);
    EXPECT_EQ(g.HideNow(), c.want);
    EXPECT_EQ(desk->CheckCalls(), 2) << "one question per picture";
  }
}

// A newly mapped window counts as sensitive before it is in front, but not for ever, or a window
// left in the background would lock the picture. With a grace of 50 ms, the two questions asked at
// once hide the picture, and the one after an 80 ms sleep does not.
TEST(PictureGuard, AMappedWindowHidesForItsGraceOnly) {
  auto desk = fake::FakeDesktop::Create();
  desk->SetForeground("Terminal", "xterm");
  PictureGuard g(desk->NewPlatform(), {}, std::make_shared<std::atomic<bool>>(false), 50ms);
  EXPECT_FALSE(g.HideNow());
  desk->MapWindow("Online Banking");
  EXPECT_TRUE(g.HideNow());
  EXPECT_TRUE(g.HideNow()) << "still within the grace";
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(g.HideNow()) << "it never came to the front";
}

// The stream's rounds, with the check the program gives them, on a screen where a banking window
// comes to the front while a picture is being taken: that picture, and every one while the window is
// in front, carries the lock picture, never the window's colour. The guard's tick (not running here)
// has not hidden anything.
TEST(PictureGuard, NoPictureOfASensitiveWindowLeavesTheStream) {
  IoThread io;
  auto screen = fake::FakeScreen::Create();
  auto desk = fake::FakeDesktop::Create();
  desk->SetForeground("Terminal", "xterm");
  const Rgb grey{90, 90, 90}, magenta{255, 0, 255};
  screen->SetPicture(0, Image::Filled(64, 48, grey));
  std::atomic<int> capture{0};
  // The third capture finds the banking window mapped, drawn and in front; the seventh finds it gone.
  screen->SetOnCapture([&](int) {
    // The window changes inside the capture itself, so a check made solely before taking the
    // picture would still have seen the terminal and let the magenta through.
    const int n = ++capture;
    if (n == 3) {
      screen->SetPicture(0, Image::Filled(64, 48, magenta));
      desk->SetForeground("PayPal - Send money", "chromium");
    } else if (n == 7) {
      screen->SetPicture(0, Image::Filled(64, 48, grey));
      desk->SetForeground("Terminal", "xterm");
    }
  });
  auto settings = std::make_shared<StreamSettings>(io.executor());
  // A high rate keeps the rounds from being spaced out, so the nine captures take little time.
  settings->maxFPS = 1000;
  StreamParams p;
  p.sid = "picture-guard";
  p.displays = {Display{0, "fake", 0, 0, 64, 48, true}};
  p.settings = settings;
  p.ctx = Context::Root(io.executor());
  p.newCapturer = [screen] { return screen->NewCapturer(); };
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  p.newPictureCheck = [desk, allowed]() -> std::unique_ptr<PictureCheck> {
    // With a grace of 0 ms the result follows the window in front alone, so the lock ends exactly
    // at the seventh capture, when the terminal is back.
    return std::make_unique<PictureGuard>(desk->NewPlatform(), Strings{}, allowed, 0ms);
  };
  auto hasColour = [](const ImageView& pic, Rgb c) {
    for (int y = 0; y < pic.height; y++) {
      for (int x = 0; x < pic.width; x++) {
        // A pixel takes four bytes; the first three are compared with the colour and the fourth is
        // ignored. The comparison is exact, so the picture must be looked at before any lossy
        // coding.
        const uint8_t* px = pic.row(y) + static_cast<size_t>(x) * 4;
        if (px[0] == c.r && px[1] == c.g && px[2] == c.b) return true;
      }
    }
    return false;
  };

  FrameSource src(p);
  int sent = 0, locked = 0;
  // Nine captures cover the whole story: 1 and 2 are grey, 3 to 6 fall under the banking window,
  // and 7 to 9 are grey again.
  while (capture.load() < 9) {
    settings->forceKey = true;  // every round sends its whole picture
    Round r = src.Next(RoundAsk{});
    ASSERT_FALSE(r.failed) << r.err.text();
    if (!r.send) continue;
    sent++;
    EXPECT_FALSE(hasColour(r.pic, magenta)) << "capture " << capture.load();
    // A picture without a single grey pixel is counted as the lock picture, since the check above
    // has already ruled out the window's magenta.
    if (!hasColour(r.pic, grey)) locked++;
  }
  EXPECT_GE(sent, 8);
  EXPECT_EQ(locked, 4) << "captures 3 to 6 carry the lock picture";
  EXPECT_FALSE(settings->hidden.load());
}

// Counts the calls instead of acting on them, so a test can tell "allow" from "disconnect" and see
// that the other session was left alone.
struct RecordingSession : SessionHandle {
  int kicks = 0, allows = 0;
  void Kick() override { kicks++; }
  void AllowSensitive() override { allows++; }
};

// io_ is not run in these tests: calls on the service take effect before they return, and the
// pushed snapshots wait in the queue until drain() collects them. The two sessions are there to
// show that an action on one does not touch the other.
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<Config>("/nonexistent/config.json", "ws://127.0.0.1:1");
    HostService::Options o;
    o.cfg = cfg;
    o.ex = io_.get_executor();
    o.hostname = [] { return std::string("desk-1"); };
    // A fixed time lets the alert's time stamp be compared exactly.
    o.clock.unixNow = [] { return 1700000000LL; };
    svc_ = HostService::Create(std::move(o));
    queue_ = svc_->Subscribe().first;
    svc_->AddSession("s1", "198.51.100.4", "relay", s1_);
    svc_->AddSession("s2", "198.51.100.5", "relay", s2_);
    attentions_ = 0;
    // Set after the sessions are added, and followed by a drain, so that attentions and snapshots
    // caused by the set-up do not count in a test.
    ProcessHooks().attention = [this] { attentions_++; };
    drain();
  }
  // The hook is shared by the whole process and refers to this fixture, so it must be gone before
  // the fixture is destroyed.
  void TearDown() override { ProcessHooks().attention = nullptr; }
  // The number of snapshots pushed since the last call.
  int drain() {
    int n = 0;
    while (queue_->try_receive([](auto, HostState) {})) n++;
    return n;
  }
  std::vector<json> alerts() {
    std::vector<json> out;
    // Going through text turns the record into the json type that sorts its keys. Lookups are
    // unaffected, but the order of the fields is lost, which is why the test of the record's shape
    // reads State() directly.
    for (const auto& a : svc_->State().alerts) out.push_back(json::parse(a.dump()));
    return out;
  }
  // Puts the whole list into one string, so a single comparison checks which alerts exist, whose
  // they are and in what order they stand.
  std::string kinds() {
    std::string s;
    for (const auto& a : alerts()) s += a["sid"].get<std::string>() + "/" + a["kind"].get<std::string>() + " ";
    return s;
  }

  asio::io_context io_;
  std::shared_ptr<HostService> svc_;
  std::shared_ptr<StateQueue> queue_;
  std::shared_ptr<RecordingSession> s1_ = std::make_shared<RecordingSession>();
  std::shared_ptr<RecordingSession> s2_ = std::make_shared<RecordingSession>();
  int attentions_ = 0;
};

TEST_F(AlertsTest, RecordShapeDuplicatesAndAttention) {
  svc_->AddAlert("s1", "bank", "PayPal");
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(attentions_, 1);
  auto list = alerts();
  ASSERT_EQ(list.size(), 1u);
  const auto a = svc_->State().alerts[0];
  std::string keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys += it.key() + ",";
  // The order is part of the check: sorted keys would begin with "detail".
  EXPECT_EQ(keys, "id,sid,kind,detail,time,");
  EXPECT_EQ(list[0]["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(list[0]["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(list[0]["time"], 1700000000LL);
  EXPECT_EQ(list[0]["detail"], "PayPal");

  svc_->AddAlert("s1", "bank", "PayPal");  // same session, kind and detail: nothing happens
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(attentions_, 1);
  // Another session or another kind makes an alert a new one, even with the same detail. Together
  // with the first, the three added here bring the attention count to 4.
  svc_->AddAlert("s2", "bank", "PayPal");
  svc_->AddAlert("s1", "privacy", "PayPal");
  svc_->AddAlert("s1", "scamchat", "asks for a bank transfer");
  EXPECT_EQ(kinds(), "s1/bank s2/bank s1/privacy s1/scamchat ");
  EXPECT_EQ(attentions_, 4);
}

TEST_F(AlertsTest, ListAndDetailAreBounded) {
  // Ten more than the limit are added, numbered from 0. The surplus is refused at the end of the
  // list, so "PayPal 0" is still in front.
  for (size_t i = 0; i < HostService::kMaxAlertsPerSession + 10; i++)
    svc_->AddAlert("s1", "bank", "PayPal " + std::to_string(i));
  auto list = alerts();
  ASSERT_EQ(list.size(), HostService::kMaxAlertsPerSession);
  EXPECT_EQ(list.front()["detail"], "PayPal 0");  // the oldest stay, the user sees them first
  // Another session still gets its alert.
  svc_->AddAlert("s2", "remotetool", "rustdesk");
  // The limit is counted for each session, so a full list for "s1" does not silence "s2".
  EXPECT_EQ(alerts().back()["detail"], "rustdesk");
  // A long detail is cut at a character boundary.
  std::string longThai;
  for (int i = 0; i < 1000; i++) longThai += "ธ";
  svc_->AddAlert("s2", "bank", longThai);
  std::string got = alerts().back()["detail"];
  EXPECT_LE(got.size(), HostService::kMaxAlertDetail);
  // This letter takes three bytes in UTF-8, so a length divisible by 3 means that none was cut
  // apart. The comparison below adds that the kept part is the unchanged beginning of the text.
  EXPECT_EQ(got.size() % 3, 0u);
  EXPECT_EQ(got, longThai.substr(0, got.size()));
}

TEST_F(AlertsTest, AllowDropsTheSessionsWindowAlertsAndAllows) {
  svc_->AddAlert("s1", "bank", "PayPal");
  svc_->AddAlert("s1", "remotetool", "rustdesk");
  svc_->AddAlert("s2", "bank", "PayPal");
  svc_->AddAlert("s1", "password", "Bitwarden");
  svc_->AddAlert("s1", "privacy", "Payroll");
  svc_->AddAlert("s1", "scamchat", "reason");
  drain();
  svc_->AlertAction(alerts()[0]["id"], "allow");
  // Three of the six go: the bank, password and privacy alerts of "s1", which are about windows.
  // Its remote-tool and chat alerts remain, because allowing windows does not answer them, and the
  // bank alert of "s2" belongs to someone else.
  EXPECT_EQ(kinds(), "s1/remotetool s2/bank s1/scamchat ");
  EXPECT_EQ(s1_->allows, 1);
  EXPECT_EQ(s1_->kicks, 0);
  EXPECT_EQ(s2_->allows, 0);
  // Three alerts were removed, but the state is pushed once for the whole action.
  EXPECT_EQ(drain(), 1);
  // "allow" on a remote-tool alert also allows the session's windows: the action is what counts.
  svc_->AlertAction(alerts()[0]["id"], "allow");
  EXPECT_EQ(kinds(), "s2/bank s1/scamchat ");
  EXPECT_EQ(s1_->allows, 2);
}

TEST_F(AlertsTest, DisconnectDropsAllOfTheSessionAndKicks) {
  svc_->AddAlert("s1", "bank", "PayPal");
  svc_->AddAlert("s2", "remotetool", "rustdesk");
  svc_->AddAlert("s1", "remotetool", "rustdesk");
  // The action is given on the third alert, yet the session's bank alert goes as well: once the
  // session is cut off, none of its alerts matters any more.
  svc_->AlertAction(alerts()[2]["id"], "disconnect");
  EXPECT_EQ(kinds(), "s2/remotetool ");
  EXPECT_EQ(s1_->kicks, 1);
  EXPECT_EQ(s2_->kicks, 0);
}

TEST_F(AlertsTest, DismissUnknownAndEndedSessions) {
  svc_->AddAlert("s1", "bank", "PayPal");
  svc_->AddAlert("s1", "bank", "PayPal 2");
  drain();
  svc_->AlertAction(alerts()[0]["id"], "dismiss");
  // Dismissing removes the one alert it names and calls neither action on the session, unlike
  // "allow" and "disconnect".
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]["detail"], "PayPal 2");
  EXPECT_EQ(s1_->allows + s1_->kicks, 0);
  EXPECT_EQ(drain(), 1);
  // An unknown id changes nothing but still pushes the state.
  svc_->AlertAction("000000000000", "allow");
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(s1_->allows, 0);
  EXPECT_EQ(drain(), 1);
  // An alert whose session has gone: removed, nobody is acted on.
  svc_->AddAlert("gone", "bank", "PayPal");
  // Index 1 is the alert just added, since "PayPal 2" is still at index 0. No session called
  // "gone" was registered, so there is nobody to kick.
  svc_->AlertAction(alerts()[1]["id"], "disconnect");
  EXPECT_EQ(alerts().size(), 1u);
  // The end of a session removes its alerts.
  svc_->AddAlert("s2", "bank", "PayPal");
  // "PayPal 2" still belongs to "s1" and goes with it, which leaves the alert of "s2" alone in the
  // list.
  svc_->RemoveSession("s1");
  EXPECT_EQ(kinds(), "s2/bank ");
}

}  // namespace
}  // namespace corvane
