// Capture cost per frame of the Windows backend, on a screen where every pixel changes every frame,
// at 1280x720 (/0) and 1920x1080 (/1): a topmost window of the benchmark covers the display and,
// before each capture (untimed), is filled with the other of two colours. The capturer is the one
// the program uses: duplication where the system offers it, else GDI (under Wine always GDI); its
// name is the benchmark's label. The desktop must be at least 1920x1080.
// Counters: ms_capture, the wall time of the Capture call; cpu_ms_per_frame, the process's CPU time
// in the Capture calls per frame; fps, frames per second of the whole loop (the fills included).
#include <windows.h>
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/capture.h"
#include "platform/displays.h"
#include "platform/windows/capture_windows.h"
#include "win_test_window.h"

namespace corvane {
namespace {

constexpr int kSizes[2][2] = {{1280, 720}, {1920, 1080}};

double cpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto secs = [](const FILETIME& f) { return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7; };
  return secs(kernel) + secs(user);
}

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_CaptureWindows(benchmark::State& state) {
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  if (GetSystemMetrics(SM_CXSCREEN) < w || GetSystemMetrics(SM_CYSCREEN) < h) {
    state.SkipWithError("the desktop is smaller than the picture");
    return;
  }
  testing::TestWindow::Options o;
  o.title = L"capture benchmark";
  o.w = w, o.h = h;
  auto win = testing::TestWindow::Open(o);
  if (!win) {
    state.SkipWithError("no window");
    return;
  }
  HBRUSH brushes[2] = {CreateSolidBrush(RGB(0x20, 0x40, 0x80)), CreateSolidBrush(RGB(0xc0, 0xa0, 0x60))};
  const RECT all{0, 0, w, h};
  auto cap = win::NewWindowsCapturer();
  const Display d{0, "Display 1", 0, 0, w, h, true};
  (void)cap->Capture(d);
  double msCapture = 0, cpu = 0;
  int64_t frames = 0;
  const auto start = Clock::now();
  HDC screen = GetDC(nullptr);
  const COLORREF colours[2] = {RGB(0x20, 0x40, 0x80), RGB(0xc0, 0xa0, 0x60)};
  for (auto _ : state) {
    // Drawn by the window's own thread, as a program draws.
    win->Run([&] {
      HDC wdc = GetDC(win->hwnd());
      FillRect(wdc, &all, brushes[frames & 1]);
      ReleaseDC(win->hwnd(), wdc);
    });
    // The window system may put a window's drawing on the screen a moment later: the capture starts
    // once the screen shows it.
    const auto shown = Clock::now() + std::chrono::seconds(5);
    while (GetPixel(screen, w / 2, h / 2) != colours[frames & 1] && Clock::now() < shown) Sleep(0);
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto got = cap->Capture(d);
    msCapture += msSince(t0);
    cpu += cpuSeconds() - c0;
    if (!got.has_value() || got->unchanged) {
      state.SkipWithError(got.has_value() ? "the capture missed a change" : got.error().text().c_str());
      break;
    }
    const Rgb want = (frames & 1) ? Rgb{0xc0, 0xa0, 0x60} : Rgb{0x20, 0x40, 0x80};
    if (!(got->image.At(w / 2, h / 2) == want)) {
      const Rgb c = got->image.At(w / 2, h / 2);
      const std::string msg = "the picture is not the screen: " + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                              std::to_string(c.b) + " screen " + std::to_string(GetPixel(screen, w / 2, h / 2));
      state.SkipWithError(msg.c_str());
      break;
    }
    frames++;
  }
  const double wall = msSince(start) / 1000;
  if (frames > 0) {
    state.counters["ms_capture"] = msCapture / double(frames);
    state.counters["cpu_ms_per_frame"] = 1000 * cpu / double(frames);
    state.counters["fps"] = double(frames) / wall;
  }
  state.SetLabel(cap->Name());
  ReleaseDC(nullptr, screen);
  for (HBRUSH b : brushes) DeleteObject(b);
}
BENCHMARK(BM_CaptureWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
