// Capture cost per frame of the two Linux desktop backends, each on a screen where every pixel changes
// every frame, at 1280x720 (/0) and 1920x1080 (/1):
//   BM_CaptureX11    a private Xvfb server; before each capture (untimed) the whole screen is filled with
//                    the other of two colours; the capture reads it through XShm.
//   BM_CaptureGnome  a private headless GNOME compositor with corvane-wlprobe --animate fullscreen (the
//                    pattern and its inverse in turn at every frame the compositor draws); each capture
//                    waits for the stream's next picture, which the PipeWire thread has copied out of
//                    shared memory.
// Counters: ms_capture, the wall time of the Capture call that returned a new picture (for gnome the
// copy happens before, on the PipeWire thread, so this is the hand-over only); cpu_ms_per_frame, the
// host process's CPU time per new picture (x11: the capture calls; gnome: every thread of the process
// over the whole run, the PipeWire copy included); fps, new pictures per second (gnome: as fast as
// the compositor draws in software here, not a limit of the capture).
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#undef Status

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mutter_desktop.h"
#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/displays.h"
#include "platform/x11/capture_x11.h"
#include "xvfb_server.h"

namespace corvane {
namespace {

constexpr int kSizes[2][2] = {{1280, 720}, {1920, 1080}};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_CaptureX11(benchmark::State& state) {
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  std::string err;
  auto server = testing::XvfbServer::Start(w, h, 24, {}, &err);
  if (!server) {
    state.SkipWithError(err.c_str());
    return;
  }
  ::Display* dpy = XOpenDisplay(server->Name().c_str());
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  x11::X11CaptureOptions opt;
  opt.displayName = server->Name();
  auto cap = x11::NewX11Capturer(opt);
  const Display d{0, "Display 1", 0, 0, w, h, true};
  (void)cap->Capture(d);
  double msCapture = 0, cpu = 0;
  int64_t frames = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    XSetForeground(dpy, gc, (frames & 1) ? 0x204080 : 0xc0a060);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, unsigned(w), unsigned(h));
    XSync(dpy, False);
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto got = cap->Capture(d);
    msCapture += msSince(t0);
    cpu += cpuSeconds() - c0;
    if (!got.has_value() || got->unchanged) {
      state.SkipWithError("the capture missed a change");
      break;
    }
    benchmark::DoNotOptimize(got->image.pixels[0]);
    frames++;
  }
  const double wall = msSince(start) / 1000;
  if (frames > 0) {
    state.counters["ms_capture"] = msCapture / double(frames);
    state.counters["cpu_ms_per_frame"] = 1000 * cpu / double(frames);
    state.counters["fps"] = double(frames) / wall;
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_CaptureX11)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CaptureGnome(benchmark::State& state) {
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  std::string err;
  auto desktop = testing::MutterDesktop::Start({std::to_string(w) + "x" + std::to_string(h)}, &err);
  if (!desktop) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto probe = desktop->StartProbe(&err, {"--animate"});
  if (!probe) {
    state.SkipWithError(err.c_str());
    return;
  }
  if (CurrentDesktop().backend != DesktopBackend::kGnome) {
    state.SkipWithError("the gnome backend was not chosen");
    return;
  }
  auto cap = NewCapturer();
  const Display d = Displays().at(0);
  if (auto first = cap->Capture(d); !first.has_value()) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  double msCapture = 0;
  int64_t frames = 0;
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  for (auto _ : state) {
    // The next new picture; the wait for it is the compositor's drawing, not capture work.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool fresh = false;
    while (!fresh && Clock::now() < deadline) {
      const auto t0 = Clock::now();
      auto got = cap->Capture(d);
      if (!got.has_value()) break;
      if (!got->unchanged) {
        msCapture += msSince(t0);
        benchmark::DoNotOptimize(got->image.pixels[0]);
        fresh = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!fresh) {
      state.SkipWithError("no new picture within 5 s");
      break;
    }
    frames++;
  }
  const double wall = msSince(start) / 1000;
  if (frames > 0) {
    state.counters["ms_capture"] = msCapture / double(frames);
    state.counters["cpu_ms_per_frame"] = 1000 * (cpuSeconds() - cpu0) / double(frames);
    state.counters["fps"] = double(frames) / wall;
  }
  cap.reset();
}
BENCHMARK(BM_CaptureGnome)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
