// The screen guard's desktop reader: the x11 backend against private Xvfb servers (with openbox as a
// real window manager, and without one where the test writes the root's properties itself), and the
// process list from /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "platform/guard_platform.h"
#include "platform/x11/x11_errors.h"
#include "xvfb_server.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::XvfbServer;
using testing::eventually;

class Child {
 public:
  Child(const std::string& display, std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execvp(v[0], v.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class X11Client {
 public:
  explicit X11Client(const std::string& name) { dpy_ = XOpenDisplay(name.c_str()); }
  ~X11Client() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ::Display* dpy() { return dpy_; }
  Atom atom(const char* n) { return XInternAtom(dpy_, n, False); }

  // A managed top-level window (not override-redirect), mapped.
  Window window(int x = 50, int y = 50, int w = 300, int h = 200) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0xFFFFFF);
    return win;
  }
  void setBytes(Window w, const char* prop, const char* type, const std::string& bytes) {
    XChangeProperty(dpy_, w, atom(prop), atom(type), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  void setCardinal(Window w, const char* prop, const char* type, unsigned long v) {
    XChangeProperty(dpy_, w, atom(prop), atom(type), 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
  }
  void sync() { XSync(dpy_, False); }
  // Maps a small window and reports whether a window manager reparents it within 300 ms.
  bool managedProbe() {
    Window w = window(0, 0, 10, 10);
    XMapWindow(dpy_, w);
    sync();
    bool framed = eventually(
        [&] {
          Window root = 0, parent = 0, *kids = nullptr;
          unsigned n = 0;
          if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return false;
          if (kids) XFree(kids);
          return parent != root;
        },
        300ms);
    XDestroyWindow(dpy_, w);
    sync();
    return framed;
  }

 private:
  ::Display* dpy_ = nullptr;
};

std::string ownImage() {
  return ProcessImageName("/proc", static_cast<long>(getpid()));
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool validUtf8(const std::string& s) {
  return CleanUtf8(s, s.size() + 1) == s;
}

// ---------------------------------------------------------------------------------------------------
// Under openbox: the window that gets the focus is the one reported.

TEST(GuardX11, OpenboxActiveWindowTitleAndProcess) {
  std::string err;
  auto x = XvfbServer::Start(1024, 768, 24, {}, &err);
  ASSERT_TRUE(x) << err;
  Child wm(x->Name(), {"openbox", "--sm-disable"});
  X11Client c(x->Name());
  ASSERT_TRUE(c.dpy());
  // Openbox drops map requests made while it starts up; it is ready once it frames a new window.
  ASSERT_TRUE(eventually([&] { return c.managedProbe(); }, 10000ms)) << "openbox did not start";

  auto plat = NewX11GuardPlatform(x->Name());
  Window a = c.window();
  c.setBytes(a, "_NET_WM_NAME", "UTF8_STRING", "ชำระเงินด้วย PayPal");
  c.setCardinal(a, "_NET_WM_PID", "CARDINAL", static_cast<unsigned long>(getpid()));
  XMapWindow(c.dpy(), a);
  c.sync();
  ForegroundInfo fg;
  ASSERT_TRUE(eventually([&] { return (fg = plat->ForegroundWindow()).title == "ชำระเงินด้วย PayPal"; }))
      << "last title: " << fg.title;
  EXPECT_EQ(fg.process, ownImage());
  EXPECT_FALSE(fg.process.empty());

  // A second window without a PID comes to the front; its legacy name is used.
  Window b = c.window(400, 300);
  XStoreName(c.dpy(), b, "Terminal");
  XMapWindow(c.dpy(), b);
  c.sync();
  ASSERT_TRUE(eventually([&] { return (fg = plat->ForegroundWindow()).title == "Terminal"; })) << fg.title;
  EXPECT_EQ(fg.process, "");

  // Title changes are seen on the next read.
  c.setBytes(b, "_NET_WM_NAME", "UTF8_STRING", "Bitwarden");
  c.sync();
  EXPECT_TRUE(eventually([&] { return plat->ForegroundWindow().title == "Bitwarden"; }));

  // The front window closes: openbox moves the focus back (or to none); never a stale title.
  XDestroyWindow(c.dpy(), b);
  c.sync();
  ASSERT_TRUE(eventually([&] { return (fg = plat->ForegroundWindow()).title != "Bitwarden"; }));
  EXPECT_TRUE(fg.title.empty() || fg.title == "ชำระเงินด้วย PayPal") << fg.title;
  wm.Stop();
}

// ---------------------------------------------------------------------------------------------------
// Without a window manager: the test plays its part by writing _NET_ACTIVE_WINDOW.

class GuardX11NoWm : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    x_ = XvfbServer::Start(640, 480, 24, {}, &err);
    ASSERT_TRUE(x_) << err;
    c_ = std::make_unique<X11Client>(x_->Name());
    ASSERT_TRUE(c_->dpy());
    plat_ = NewX11GuardPlatform(x_->Name());
  }
  void setActive(Window w) {
    c_->setCardinal(DefaultRootWindow(c_->dpy()), "_NET_ACTIVE_WINDOW", "WINDOW", w);
    c_->sync();
  }
  std::unique_ptr<XvfbServer> x_;
  std::unique_ptr<X11Client> c_;
  std::unique_ptr<GuardPlatform> plat_;
};

TEST_F(GuardX11NoWm, MissingActiveWindowIsNoneAndLoggedOnce) {
  std::string log;
  SetLogCapture(&log);
  for (int i = 0; i < 3; i++) EXPECT_EQ(plat_->ForegroundWindow(), ForegroundInfo{});
  SetLogCapture(nullptr);
  size_t first = log.find("_NET_ACTIVE_WINDOW");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("_NET_ACTIVE_WINDOW", first + 1), std::string::npos) << log;

  // Once the property appears the reader uses it; "no window" (0) is none.
  Window w = c_->window();
  XStoreName(c_->dpy(), w, "Notes");
  setActive(w);
  EXPECT_EQ(plat_->ForegroundWindow().title, "Notes");
  setActive(0);
  EXPECT_EQ(plat_->ForegroundWindow(), ForegroundInfo{});
}

TEST_F(GuardX11NoWm, TitleEncodingsAndLimits) {
  Window w = c_->window();
  setActive(w);
  struct Case {
    const char* prop;
    const char* type;
    std::string bytes;
    std::string want;
  };
  const std::string longTitle(5000, 'a');
  std::string longThai;
  for (int i = 0; i < 600; i++) longThai += "ธ";
  const std::vector<Case> cases = {
      {"_NET_WM_NAME", "UTF8_STRING", "网上银行 - Chromium", "网上银行 - Chromium"},
      {"_NET_WM_NAME", "UTF8_STRING", "Pay\xffPal\xc3", "Pay\xEF\xBF\xBDPal\xEF\xBF\xBD"},
      {"_NET_WM_NAME", "UTF8_STRING", "\xed\xa0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a surrogate
      {"_NET_WM_NAME", "UTF8_STRING", longTitle, std::string(kMaxTitleChars, 'a')},
      {"WM_NAME", "STRING", "Caf\xe9 Bank", "Café Bank"},
      {"WM_NAME", "UTF8_STRING", "ธนาคาร", "ธนาคาร"},
  };
  for (const auto& k : cases) {
    XDeleteProperty(c_->dpy(), w, c_->atom("_NET_WM_NAME"));
    XDeleteProperty(c_->dpy(), w, c_->atom("WM_NAME"));
    c_->setBytes(w, k.prop, k.type, k.bytes);
    c_->sync();
    auto fg = plat_->ForegroundWindow();
    EXPECT_EQ(fg.title, k.want) << k.prop << " " << k.type;
    EXPECT_TRUE(validUtf8(fg.title));
  }
  // A long multi-byte title is cut in characters, not bytes.
  c_->setBytes(w, "_NET_WM_NAME", "UTF8_STRING", longThai);
  c_->sync();
  auto fg = plat_->ForegroundWindow();
  EXPECT_EQ(codePoints(fg.title), kMaxTitleChars);
  EXPECT_EQ(fg.title, longThai.substr(0, kMaxTitleChars * 3));
  // _NET_WM_NAME of a wrong type is ignored in favour of WM_NAME.
  c_->setBytes(w, "_NET_WM_NAME", "STRING", "wrong");
  XStoreName(c_->dpy(), w, "right");
  c_->sync();
  EXPECT_EQ(plat_->ForegroundWindow().title, "right");
}

TEST_F(GuardX11NoWm, VanishedWindowAndBadPid) {
  Window w = c_->window();
  XStoreName(c_->dpy(), w, "PayPal");
  c_->setCardinal(w, "_NET_WM_PID", "CARDINAL", 0x7ffffff0ul);  // no such process
  setActive(w);
  auto fg = plat_->ForegroundWindow();
  EXPECT_EQ(fg.title, "PayPal");
  EXPECT_EQ(fg.process, "");
  // The window goes away while the root still names it.
  XDestroyWindow(c_->dpy(), w);
  c_->sync();
  EXPECT_EQ(plat_->ForegroundWindow(), ForegroundInfo{});
  // The reader's connection is still good afterwards.
  Window v = c_->window();
  XStoreName(c_->dpy(), v, "Next");
  setActive(v);
  EXPECT_EQ(plat_->ForegroundWindow().title, "Next");
}

// The per-picture check: everything the server did before the call is in its answer, with no
// second look (each change below is asked about once, right after the change was made).
TEST_F(GuardX11NoWm, CheckForegroundSeesEveryChangeOnTheNextCall) {
  Window notes = c_->window();
  c_->setBytes(notes, "_NET_WM_NAME", "UTF8_STRING", "Notes");
  c_->setCardinal(notes, "_NET_WM_PID", "CARDINAL", static_cast<unsigned long>(getpid()));
  setActive(notes);
  auto got = plat_->CheckForeground();
  EXPECT_EQ(got.fg, (ForegroundInfo{"Notes", ownImage()}));
  EXPECT_TRUE(got.mapped.empty());

  // The active window's title changes.
  c_->setBytes(notes, "_NET_WM_NAME", "UTF8_STRING", "PayPal - Notes");
  c_->sync();
  EXPECT_EQ(plat_->CheckForeground().fg.title, "PayPal - Notes");
  EXPECT_EQ(plat_->CheckForeground().fg.title, "PayPal - Notes");

  // Another window becomes the active one; the first one's titles no longer matter.
  Window bank = c_->window();
  XStoreName(c_->dpy(), bank, "Online Banking");
  setActive(bank);
  EXPECT_EQ(plat_->CheckForeground().fg, (ForegroundInfo{"Online Banking", ""}));
  c_->setBytes(notes, "_NET_WM_NAME", "UTF8_STRING", "Notes again");
  c_->sync();
  EXPECT_EQ(plat_->CheckForeground().fg.title, "Online Banking");

  // New top-level windows are reported once, the frame-like one by the title of the window it holds.
  Window plain = c_->window(10, 10, 50, 50);
  c_->setBytes(plain, "_NET_WM_NAME", "UTF8_STRING", "Calculator");
  Window frame = c_->window(100, 100, 200, 200);
  Window inner = XCreateSimpleWindow(c_->dpy(), frame, 0, 20, 200, 180, 0, 0, 0);
  c_->setBytes(inner, "_NET_WM_NAME", "UTF8_STRING", "Pay with PayPal");
  XMapWindow(c_->dpy(), inner);
  XMapWindow(c_->dpy(), plain);
  XMapWindow(c_->dpy(), frame);
  c_->sync();
  got = plat_->CheckForeground();
  ASSERT_EQ(got.mapped.size(), 2u);
  EXPECT_EQ(got.mapped[0].title, "Calculator");
  EXPECT_EQ(got.mapped[1].title, "Pay with PayPal");
  EXPECT_EQ(got.fg.title, "Online Banking");
  EXPECT_TRUE(plat_->CheckForeground().mapped.empty());

  // The active window is destroyed while the root still names it: no title, at once.
  XDestroyWindow(c_->dpy(), bank);
  c_->sync();
  EXPECT_EQ(plat_->CheckForeground().fg, ForegroundInfo{});
  // And nothing in front.
  setActive(0);
  EXPECT_EQ(plat_->CheckForeground().fg, ForegroundInfo{});
  setActive(notes);
  EXPECT_EQ(plat_->CheckForeground().fg.title, "Notes again");
}

TEST_F(GuardX11NoWm, LostServerGivesNoneAndRecovers) {
  Window w = c_->window();
  XStoreName(c_->dpy(), w, "PayPal");
  setActive(w);
  EXPECT_EQ(plat_->ForegroundWindow().title, "PayPal");
  c_.reset();
  x_->Kill();
  EXPECT_EQ(plat_->ForegroundWindow(), ForegroundInfo{});
  EXPECT_EQ(plat_->ForegroundWindow(), ForegroundInfo{});
}

TEST(GuardX11, NoDisplayGivesNone) {
  auto plat = NewX11GuardPlatform(":987");
  EXPECT_EQ(plat->ForegroundWindow(), ForegroundInfo{});
}

// ---------------------------------------------------------------------------------------------------
// Process names.

TEST(ProcessNames, FromAProcTree) {
  fs::path root = fs::temp_directory_path() / ("corvane-proc-" + std::to_string(getpid()));
  fs::remove_all(root);
  auto mk = [&](const std::string& pid) {
    fs::create_directories(root / pid);
    return root / pid;
  };
  fs::create_symlink("/opt/AnyDesk/AnyDesk", mk("100") / "exe");
  fs::create_symlink("/tmp/x/rustdesk (deleted)", mk("101") / "exe");
  // Another user's process: the link cannot be read (here: not a link), the command line can.
  std::ofstream(mk("102") / "exe") << "";
  std::ofstream(root / "102" / "cmdline", std::ios::binary) << std::string("/usr/bin/TeamViewer\0--daemon\0", 30);
  // A kernel thread: no link, empty command line.
  std::ofstream(mk("103") / "cmdline") << "";
  // Ended while the list was walked: nothing left in its folder.
  mk("104");
  // Not processes.
  fs::create_symlink("/usr/bin/bash", mk("self") / "exe");
  std::ofstream(root / "uptime") << "1 2";
  auto names = ProcessNamesIn(root.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"anydesk", "rustdesk", "teamviewer"}));
  EXPECT_EQ(ProcessImageName(root.string(), 100), "anydesk");
  EXPECT_EQ(ProcessImageName(root.string(), 102), "");
  EXPECT_EQ(ProcessImageName(root.string(), 0), "");
  EXPECT_TRUE(ProcessNamesIn((root / "missing").string()).empty());
  fs::remove_all(root);
}

TEST(ProcessNames, RealProcessUnderANewName) {
  fs::path dir = fs::temp_directory_path() / ("corvane-procs-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path prog = dir / "Corvane_GuardProbe";
  fs::copy_file("/bin/sleep", prog, fs::copy_options::overwrite_existing);
  pid_t pid = fork();
  if (pid == 0) {
    execl(prog.c_str(), prog.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return ProcessImageName("/proc", pid) == "corvane_guardprobe"; }));
  auto names = ProcessNamesIn("/proc");
  EXPECT_NE(std::find(names.begin(), names.end(), "corvane_guardprobe"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), ownImage()), names.end());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  names = ProcessNamesIn("/proc");
  EXPECT_EQ(std::find(names.begin(), names.end(), "corvane_guardprobe"), names.end());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
