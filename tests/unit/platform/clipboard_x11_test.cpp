// The X11 clipboard against private Xvfb servers: with xclip as the other program, with a second
// clipboard of our own, and with scripted owners and requestors that misbehave (never answer, answer
// garbage, go away in the middle of an incremental transfer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/clipboard.h"
#include "platform/x11/x11_errors.h"
#include "xvfb_server.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::XvfbServer;

bool haveXclip() { return system("command -v xclip >/dev/null 2>&1") == 0; }

// Runs argv with DISPLAY set, feeding it `in` and collecting its standard output (with capture; else
// the output goes nowhere, so a child that stays in the background does not hold our pipe); kills it
// after 15 s.
struct RunOut {
  int status = -1;
  std::string out;
};
RunOut runCapture(const std::string& display, std::vector<std::string> argv, const std::string& in = "",
                  bool capture = true) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(capture ? fromChild[1] : devnull, 1);
    dup2(devnull, 2);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], devnull}) close(fd);
    setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  std::thread writer([&] {
    size_t off = 0;
    signal(SIGPIPE, SIG_IGN);
    while (off < in.size()) {
      ssize_t n = write(toChild[1], in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(toChild[1]);
  });
  RunOut r;
  auto end = std::chrono::steady_clock::now() + 15s;
  char buf[65536];
  for (;;) {
    pollfd p{fromChild[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(fromChild[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, size_t(n));
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fromChild[0]);
  writer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Copies text with xclip (which stays in the background, owning the clipboard, until another program
// takes it).
void xclipCopy(const std::string& display, const std::string& text) {
  auto r = runCapture(display, {"xclip", "-selection", "clipboard", "-i"}, text, false);
  ASSERT_EQ(r.status, 0);
}

std::string xclipPaste(const std::string& display, const std::string& target = "UTF8_STRING") {
  auto r = runCapture(display, {"xclip", "-selection", "clipboard", "-o", "-t", target});
  return r.out;
}

// Waits up to 5 s for the sequence number to move past `from`.
bool waitSeq(Clipboard& c, uint32_t from) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (c.SequenceNumber() == from) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A text of n bytes mixing ASCII and multi-byte characters, ending on a whole character.
std::string mixedText(size_t n) {
  const std::string pieces[] = {"abc ", "é", "漢字", "🙂", "\n", "Zürich "};
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += pieces[i % 6];
  while (s.size() > n) s.pop_back();
  while (!s.empty() && !IsValidUtf8(s)) s.pop_back();
  while (s.size() < n) s += 'x';
  return s;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    x_ = XvfbServer::Start(320, 200, 24, {}, &err);
    ASSERT_TRUE(x_) << err;
  }
  std::unique_ptr<Clipboard> open(X11ClipboardOptions o = {}) {
    o.display = x_->Name();
    auto c = NewX11Clipboard(o);
    EXPECT_TRUE(c.has_value()) << (c.has_value() ? "" : c.error().text());
    return c.has_value() ? std::move(c).value() : nullptr;
  }
  std::unique_ptr<XvfbServer> x_;
};

TEST_F(ClipboardX11Test, ReadsWhatAnotherProgramCopiedAndCountsTheChange) {
  if (!haveXclip()) GTEST_SKIP() << "xclip is not installed";
  auto c = open();
  ASSERT_TRUE(c);
  auto empty = c->GetText();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(ErrCode::kNotFound)) << empty.error().text();

  const std::string texts[] = {"plain", "Grüße, café — 漢字かな 🙂👍🏽", std::string(3, '\n') + "tabs\tand lines"};
  for (const auto& t : texts) {
    uint32_t before = c->SequenceNumber();
    xclipCopy(x_->Name(), t);
    ASSERT_TRUE(waitSeq(*c, before)) << "no change seen for " << t;
    auto got = c->GetText();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, t);
  }
}

TEST_F(ClipboardX11Test, OtherProgramsPasteOurTextAndSeeProperTargets) {
  if (!haveXclip()) GTEST_SKIP() << "xclip is not installed";
  auto c = open();
  ASSERT_TRUE(c);
  const std::string t = "Ünïcödé 中文 🎉 end";
  ASSERT_TRUE(c->SetText(t).has_value());
  EXPECT_EQ(xclipPaste(x_->Name()), t);
  EXPECT_EQ(xclipPaste(x_->Name(), "text/plain;charset=utf-8"), t);
  // Latin-1 for programs that only know STRING: what it cannot hold becomes '?'.
  EXPECT_EQ(xclipPaste(x_->Name(), "STRING"), "\xDCn\xEF" "c\xF6" "d\xE9 ?? ? end");
  std::string targets = xclipPaste(x_->Name(), "TARGETS");
  for (const char* want : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.find(want), std::string::npos) << want << " missing from " << targets;
  }
  // Our own text reads back without a round trip through the X server.
  auto got = c->GetText();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, t);
}

TEST_F(ClipboardX11Test, SetTextCountsItsOwnChangeBeforeReturning) {
  if (!haveXclip()) GTEST_SKIP() << "xclip is not installed";
  auto c = open();
  ASSERT_TRUE(c);
  uint32_t before = c->SequenceNumber();
  ASSERT_TRUE(c->SetText("mine").has_value());
  uint32_t after = c->SequenceNumber();
  EXPECT_NE(after, before);
  // Nothing else is counted later for our own write; a later copy by another program is.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->SequenceNumber(), after);
  xclipCopy(x_->Name(), "theirs");
  ASSERT_TRUE(waitSeq(*c, after));
  auto got = c->GetText();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "theirs");
}

TEST_F(ClipboardX11Test, RefusesTextThatIsNotValidUtf8OrHoldsZero) {
  auto c = open();
  ASSERT_TRUE(c);
  for (std::string bad : {std::string("a\xFF" "b"), std::string("a\0b", 3), std::string("\xED\xA0\x80")}) {
    auto st = c->SetText(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrCode::kInvalidArgument));
  }
}

// Large texts travel in parts (INCR) both ways: to xclip and from xclip, and between two clipboards
// of ours with small parts.
TEST_F(ClipboardX11Test, LargeTextsTravelIncrementallyBothWays) {
  if (!haveXclip()) GTEST_SKIP() << "xclip is not installed";
  auto c = open();
  ASSERT_TRUE(c);
  const std::string big = mixedText(kClipboardTextLimit);
  ASSERT_TRUE(c->SetText(big).has_value());
  std::string pasted = xclipPaste(x_->Name());
  EXPECT_EQ(pasted.size(), big.size());
  EXPECT_TRUE(pasted == big);

  const std::string other = mixedText(1500000);
  uint32_t before = c->SequenceNumber();
  xclipCopy(x_->Name(), other);
  ASSERT_TRUE(waitSeq(*c, before));
  auto got = c->GetText();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got == other);
}

TEST_F(ClipboardX11Test, LimitHoldsForWholeAndIncrementalAnswers) {
  X11ClipboardOptions small;
  small.chunkBytes = 100;  // the owner hands out anything above 100 bytes in parts
  auto owner = open(small);
  X11ClipboardOptions limited;
  limited.maxBytes = 1000;
  auto reader = open(limited);
  ASSERT_TRUE(owner && reader);
  struct Case {
    size_t n;
    bool passes;
  };
  for (auto [n, passes] : {Case{100, true}, Case{1000, true}, Case{1001, false}, Case{5000, false}}) {
    std::string t = mixedText(n);
    uint32_t before = reader->SequenceNumber();
    ASSERT_TRUE(owner->SetText(t).has_value());
    ASSERT_TRUE(waitSeq(*reader, before));
    auto got = reader->GetText();
    if (passes) {
      ASSERT_TRUE(got.has_value()) << n << ": " << got.error().text();
      EXPECT_EQ(*got, t);
    } else {
      ASSERT_FALSE(got.has_value()) << n;
      EXPECT_TRUE(got.error().is(ErrCode::kResourceExhausted)) << got.error().text();
    }
  }
  // After refusals the reader still reads.
  ASSERT_TRUE(owner->SetText("small again").has_value());
  auto got = reader->GetText();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "small again");
}

// ---- misbehaving programs -------------------------------------------------------------------------

// Another program with its own connection that owns CLIPBOARD and answers each request through a
// script. It runs its event loop on a thread of its own.
class ScriptedOwner {
 public:
  using Script = std::function<void(ScriptedOwner&, const XSelectionRequestEvent&)>;
  ScriptedOwner(const std::string& display, Script script) : script_(std::move(script)) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    trap_ = std::make_unique<x11::XErrorTrap>(dpy_);  // protocol errors are recorded, not fatal
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    incr = XInternAtom(dpy_, "INCR", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    trap_.reset();
    if (dpy_ && !closed_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Helpers for scripts (run on the owner's thread).
  void reply(const XSelectionRequestEvent& rq, Atom property) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.requestor = rq.requestor;
    ev.selection = rq.selection;
    ev.target = rq.target;
    ev.property = property;
    ev.time = rq.time;
    XSendEvent(dpy_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&ev));
    XFlush(dpy_);
  }
  void put(const XSelectionRequestEvent& rq, Atom type, int format, const void* data, int n) {
    XChangeProperty(dpy_, rq.requestor, rq.property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), n);
  }
  // Starts an incremental answer announcing `size` bytes, and waits until the requestor deletes the
  // INCR property (its "go on").
  bool startIncr(const XSelectionRequestEvent& rq, long size) {
    XSelectInput(dpy_, rq.requestor, PropertyChangeMask);
    put(rq, incr, 32, &size, 1);
    reply(rq, rq.property);
    return waitDelete(rq);
  }
  bool waitDelete(const XSelectionRequestEvent& rq) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      XEvent ev;
      if (XCheckTypedWindowEvent(dpy_, rq.requestor, PropertyNotify, &ev) && ev.xproperty.atom == rq.property &&
          ev.xproperty.state == PropertyDelete) {
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Goes away at once, as a crashing program does.
  void vanish() {
    trap_.reset();
    XCloseDisplay(dpy_);
    closed_ = true;
  }
  ::Display* dpy() { return dpy_; }
  Atom utf8 = 0, incr = 0;
  std::atomic<int> requests{0};

 private:
  void loop() {
    while (!stop_ && !closed_) {
      while (!closed_ && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest) {
          requests++;
          script_(*this, ev.xselectionrequest);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  Script script_;
  ::Display* dpy_ = nullptr;
  std::unique_ptr<x11::XErrorTrap> trap_;
  Window win_ = 0;
  Atom clipboard_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool closed_ = false;
};

TEST_F(ClipboardX11Test, MisbehavingOwnersGiveClearErrorsAndNoHang) {
  X11ClipboardOptions o;
  o.stepTimeout = 400ms;
  o.readTimeout = 3000ms;
  o.maxBytes = 100000;
  auto c = open(o);
  ASSERT_TRUE(c);

  struct Case {
    const char* name;
    ScriptedOwner::Script script;
    ErrCode code;
    const char* text;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"never answers", [](ScriptedOwner&, const XSelectionRequestEvent&) {}, ErrCode::kDeadlineExceeded,
       "did not answer within 400 ms", 1500ms},
      {"answers 32-bit numbers",
       [](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
         long v[3] = {1, 2, 3};
         s.put(rq, s.utf8, 32, v, 3);
         s.reply(rq, rq.property);
       },
       ErrCode::kDataLoss, "32-bit units", 1500ms},
      {"answers an image",
       [](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
         Atom png = XInternAtom(s.dpy(), "image/png", False);
         s.put(rq, png, 8, "\x89PNG", 4);
         s.reply(rq, rq.property);
       },
       ErrCode::kDataLoss, "image/png instead of text", 1500ms},
      {"offers no text", [](ScriptedOwner& s, const XSelectionRequestEvent& rq) { s.reply(rq, None); },
       ErrCode::kNotFound, "no text", 1500ms},
      {"announces too much",
       [](ScriptedOwner& s, const XSelectionRequestEvent& rq) { (void)s.startIncr(rq, 100001); },
       ErrCode::kResourceExhausted, "over the 100000-byte limit", 1500ms},
      {"sends more than the limit in parts",
       [](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
         if (!s.startIncr(rq, 10)) return;
         std::string part(30000, 'a');
         for (int i = 0; i < 5; i++) {
           s.put(rq, s.utf8, 8, part.data(), int(part.size()));
           XFlush(s.dpy());
           if (!s.waitDelete(rq)) return;
         }
       },
       ErrCode::kResourceExhausted, "over the 100000-byte limit", 2500ms},
      {"stalls after the first part",
       [](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
         if (!s.startIncr(rq, 20)) return;
         s.put(rq, s.utf8, 8, "first part", 10);
         XFlush(s.dpy());
       },
       ErrCode::kDeadlineExceeded, "did not answer", 1500ms},
      {"vanishes mid-transfer",
       [](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
         if (!s.startIncr(rq, 20)) return;
         s.put(rq, s.utf8, 8, "first part", 10);
         XFlush(s.dpy());
         (void)s.waitDelete(rq);
         s.vanish();
       },
       ErrCode::kDataLoss, "went away during the transfer", 350ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint32_t before = c->SequenceNumber();
    ScriptedOwner owner(x_->Name(), tc.script);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(waitSeq(*c, before));
    auto t0 = std::chrono::steady_clock::now();
    auto got = c->GetText();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got.has_value()) << "read " << *got;
    EXPECT_TRUE(got.error().is(tc.code)) << got.error().text();
    EXPECT_NE(got.error().text().find(tc.text), std::string::npos) << got.error().text();
    EXPECT_LT(took, tc.within) << got.error().text();
  }

  // Whatever those owners left behind, a well-behaved owner is read correctly afterwards.
  ScriptedOwner good(x_->Name(), [](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
    s.put(rq, s.utf8, 8, "fine \xC3\xA9", 7);
    s.reply(rq, rq.property);
  });
  auto got = c->GetText();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "fine é");
}

TEST_F(ClipboardX11Test, InvalidUtf8FromTheOwnerIsRepairedAndLatin1Converted) {
  auto c = open();
  ASSERT_TRUE(c);
  struct Case {
    std::string sent;
    bool latin1Only;
    std::string want;
  };
  const Case cases[] = {
      {"ok\xFF\xFEok", false, "ok\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {std::string("cut\0here", 8), false, "cut"},
      {"caf\xE9", true, "café"},  // Latin-1 through STRING when UTF8_STRING is refused
  };
  for (const auto& tc : cases) {
    uint32_t before = c->SequenceNumber();
    ScriptedOwner owner(x_->Name(), [&](ScriptedOwner& s, const XSelectionRequestEvent& rq) {
      if (tc.latin1Only && rq.target != XA_STRING) return s.reply(rq, None);
      s.put(rq, tc.latin1Only ? XA_STRING : s.utf8, 8, tc.sent.data(), int(tc.sent.size()));
      s.reply(rq, rq.property);
    });
    ASSERT_TRUE(waitSeq(*c, before));
    auto got = c->GetText();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
}

// A program that starts fetching our large text in parts and then goes away (or stops fetching) does
// not block the clipboard: other programs still paste.
TEST_F(ClipboardX11Test, RequestorVanishingMidTransferDoesNotBlockOthers) {
  if (!haveXclip()) GTEST_SKIP() << "xclip is not installed";
  X11ClipboardOptions o;
  o.chunkBytes = 1000;
  o.stepTimeout = 500ms;
  auto c = open(o);
  ASSERT_TRUE(c);
  const std::string big = mixedText(50000);
  ASSERT_TRUE(c->SetText(big).has_value());

  for (bool vanish : {true, false}) {
    ::Display* d = XOpenDisplay(x_->Name().c_str());
    ASSERT_TRUE(d);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom prop = XInternAtom(d, "GRAB", False), incr = XInternAtom(d, "INCR", False);
    XConvertSelection(d, clip, utf8, prop, w, CurrentTime);
    XEvent ev;
    do XNextEvent(d, &ev);
    while (ev.type != SelectionNotify);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 16, True, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    EXPECT_EQ(type, incr);
    XSync(d, False);
    if (vanish) XCloseDisplay(d);  // went away after asking for the first part
    std::string pasted = xclipPaste(x_->Name());
    EXPECT_TRUE(pasted == big) << "pasted " << pasted.size() << " bytes";
    if (!vanish) XCloseDisplay(d);
  }
}

TEST_F(ClipboardX11Test, LostDisplayFailsCallsWithoutEndingTheProcess) {
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetText("before").has_value());
  x_->Kill();
  // The loss shows on the next call that talks to the server.
  Status st = c->SetText("after");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCode::kUnavailable)) << st.error().text();
  auto got = c->GetText();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrCode::kUnavailable)) << got.error().text();
}

TEST(ClipboardX11Open, UnreachableDisplayIsUnavailable) {
  X11ClipboardOptions o;
  o.display = ":93456";
  auto c = NewX11Clipboard(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(ErrCode::kUnavailable));
}

TEST(Utf8Text, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"héllo 漢 🙂", true, "héllo 漢 🙂"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE6\xBC", false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsValidUtf8(tc.in), tc.valid) << tc.in;
    EXPECT_EQ(RepairUtf8(tc.in), tc.repaired) << tc.in;
  }
}

}  // namespace
}  // namespace corvane
