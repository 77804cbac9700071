// What the stream's per-picture check of the window in front costs, on a private Xvfb screen with
// one titled top-level window named the active one (as a window manager would):
//   BM_CheckForeground  GuardPlatform::CheckForeground as each picture asks it while nothing changes
//                       (one property read; title and process come from the events followed)
//   BM_TitleChanges     the same while the active window's title changes before every picture
//   BM_ForegroundWindow the guard tick's full read (active window, title, process), for comparison
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <unistd.h>
#undef Status

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/guard_platform.h"
#include "xvfb_server.h"

namespace corvane {
namespace {

struct Desk {
  std::unique_ptr<testing::XvfbServer> server;
  ::Display* dpy = nullptr;
  Window win = None;
  Atom netName = None, utf8 = None;

  void setTitle(const std::string& t) {
    XChangeProperty(dpy, win, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(t.data()),
                    static_cast<int>(t.size()));
    XFlush(dpy);
  }
};

Desk& desk() {
  static Desk d = [] {
    Desk d;
    std::string err;
    d.server = testing::XvfbServer::Start(1280, 720, 24, {}, &err);
    if (!d.server) {
      std::fprintf(stderr, "Xvfb: %s\n", err.c_str());
      return d;
    }
    d.dpy = XOpenDisplay(d.server->Name().c_str());
    const Window root = DefaultRootWindow(d.dpy);
    d.win = XCreateSimpleWindow(d.dpy, root, 10, 10, 400, 300, 0, 0, 0);
    d.netName = XInternAtom(d.dpy, "_NET_WM_NAME", False);
    d.utf8 = XInternAtom(d.dpy, "UTF8_STRING", False);
    d.setTitle("Terminal - notes.txt");
    const long pid = getpid();
    XChangeProperty(d.dpy, d.win, XInternAtom(d.dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d.dpy, d.win);
    const long active = static_cast<long>(d.win);
    XChangeProperty(d.dpy, root, XInternAtom(d.dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&active), 1);
    XSync(d.dpy, False);
    return d;
  }();
  return d;
}

void BM_CheckForeground(benchmark::State& state) {
  Desk& d = desk();
  if (!d.dpy) return state.SkipWithError("no Xvfb");
  auto plat = NewX11GuardPlatform(d.server->Name());
  if (plat->CheckForeground().fg.title.empty()) return state.SkipWithError("no active window seen");
  for (auto _ : state) benchmark::DoNotOptimize(plat->CheckForeground());
}
BENCHMARK(BM_CheckForeground)->Unit(benchmark::kMicrosecond);

void BM_TitleChanges(benchmark::State& state) {
  Desk& d = desk();
  if (!d.dpy) return state.SkipWithError("no Xvfb");
  auto plat = NewX11GuardPlatform(d.server->Name());
  plat->CheckForeground();
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.setTitle("Terminal - notes " + std::to_string(n++));
    XSync(d.dpy, False);
    state.ResumeTiming();
    benchmark::DoNotOptimize(plat->CheckForeground());
  }
  d.setTitle("Terminal - notes.txt");
}
BENCHMARK(BM_TitleChanges)->Unit(benchmark::kMicrosecond);

void BM_ForegroundWindow(benchmark::State& state) {
  Desk& d = desk();
  if (!d.dpy) return state.SkipWithError("no Xvfb");
  auto plat = NewX11GuardPlatform(d.server->Name());
  for (auto _ : state) benchmark::DoNotOptimize(plat->ForegroundWindow());
}
BENCHMARK(BM_ForegroundWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
