// The encoder per 1080p picture, as the stream loop drives it (the starting quality preset's bitrate),
// at 1, 2 and 4 encoder threads (the benchmark's argument; the stream loop takes half the processors,
// 1 .. 4), for a screen whose every pixel changes each frame and for a mostly static one; and the
// colour conversion alone.
//
//   cmake --build build --target h264_bench && build/bench/h264_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "h264/encoder.h"
#include "h264/h264.h"
#include "h264/internal/tuning.h"

namespace corvane::h264 {
namespace {

constexpr int kW = 1920, kH = 1080;

// A moving gradient with fine texture: every pixel differs from the previous frame's.
void paintMoving(Image& img, int t) {
  for (int y = 0; y < kH; y++) {
    uint8_t* row = img.pixels.data() + size_t(y) * kW * 4;
    for (int x = 0; x < kW; x++) {
      row[4 * x + 0] = uint8_t(x + 3 * t);
      row[4 * x + 1] = uint8_t(y + 5 * t);
      row[4 * x + 2] = uint8_t(((x ^ y) & 7) * 20 + t);
      row[4 * x + 3] = 0;
    }
  }
}

// The drawn-frames benchmark's animation (tests/tools/xprobe.cpp): a moving gradient, a band of
// texture and bright bars that move 16 pixels a frame, with the time code at the top left left out.
void paintScene(Image& img, int f) {
  for (int y = 0; y < kH; y++) {
    uint8_t* row = img.pixels.data() + size_t(y) * kW * 4;
    const bool textured = ((y + f * 3) / 40) % 5 == 0;
    for (int x = 0; x < kW; x++) {
      uint32_t r = uint32_t((x + f * 4) / 8) & 0xFF;
      uint32_t g = uint32_t((y + f * 2) / 5) & 0xFF;
      uint32_t b = uint32_t((x + y + f * 6) / 12) & 0xFF;
      if (textured) {
        const uint32_t t = uint32_t(((x * 7) ^ (y * 13) ^ (f * 5)) & 0x3F);
        r ^= t, g ^= t << 1, b ^= t << 2;
      }
      if (((x + f * 16) % 480) < 24) r = g = b = 240;
      row[4 * x + 0] = uint8_t(b);
      row[4 * x + 1] = uint8_t(g);
      row[4 * x + 2] = uint8_t(r);
      row[4 * x + 3] = 0;
    }
  }
}

std::unique_ptr<Encoder> makeEncoder(int threads, const internal::Tuning* tune = nullptr) {
  static bool loaded = [] {
    Status st = Load(kSystemLibrary);
    if (!st.has_value()) std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return st.has_value();
  }();
  if (!loaded) return nullptr;
  Options o;
  o.width = kW;
  o.height = kH;
  o.bitrate = int(double(kW) * kH * 30 * 0.10);
  o.fps = 30;
  o.threads = threads;
  auto e = tune ? internal::NewTunedEncoder(o, *tune) : NewEncoder(o);
  if (!e.has_value()) {
    std::fprintf(stderr, "%s\n", e.error().text().c_str());
    return nullptr;
  }
  return std::move(*e);
}

// Encodes the pictures one after another, round and round, for as long as the benchmark runs.
void encodeInTurn(benchmark::State& state, Encoder& enc, const std::vector<Image>& pics) {
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto f = enc.Encode(pics[i++ % pics.size()].view());
    if (!f.has_value()) return state.SkipWithError(f.error().text().c_str());
    bytes += f->data.size();
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(state.iterations());
}

void BM_Encode1080pFullChange(benchmark::State& state) {
  auto enc = makeEncoder(int(state.range(0)));
  if (!enc) return state.SkipWithError("no encoder");
  // Pictures painted ahead, so that painting is not measured.
  std::vector<Image> pics(8, Image::Filled(kW, kH, {}, PixelFormat::kBGRX));
  for (size_t i = 0; i < pics.size(); i++) paintMoving(pics[i], int(i) * 7);
  encodeInTurn(state, *enc, pics);
}
BENCHMARK(BM_Encode1080pFullChange)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Encode1080pProbeScene(benchmark::State& state) {
  auto enc = makeEncoder(int(state.range(0)));
  if (!enc) return state.SkipWithError("no encoder");
  std::vector<Image> pics(30, Image::Filled(kW, kH, {}, PixelFormat::kBGRX));
  for (size_t i = 0; i < pics.size(); i++) paintScene(pics[i], int(i) * 2);
  encodeInTurn(state, *enc, pics);
}
BENCHMARK(BM_Encode1080pProbeScene)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The scroll scene with one of the library's settings changed from the program's (the first argument
// picks it from this table), to see what each costs.
struct Setting {
  const char* name;
  std::function<void(SEncParamExt&)> adjust;
};
const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"as built", [](SEncParamExt&) {}},
      {"no scene-change detection", [](SEncParamExt& p) { p.bEnableSceneChangeDetect = false; }},
      {"no background detection", [](SEncParamExt& p) { p.bEnableBackgroundDetection = false; }},
      {"no adaptive quantisation", [](SEncParamExt& p) { p.bEnableAdaptiveQuant = false; }},
      {"denoise on", [](SEncParamExt& p) { p.bEnableDenoise = true; }},
      {"no long-term reference", [](SEncParamExt& p) { p.bEnableLongTermReference = false; }},
      {"2 reference frames", [](SEncParamExt& p) { p.iNumRefFrame = 2; }},
      {"rate control: quality", [](SEncParamExt& p) { p.iRCMode = RC_QUALITY_MODE; }},
      {"rate control: timestamp", [](SEncParamExt& p) { p.iRCMode = RC_TIMESTAMP_MODE; }},
      {"rate control off", [](SEncParamExt& p) { p.iRCMode = RC_OFF_MODE; }},
      {"medium complexity", [](SEncParamExt& p) { p.iComplexityMode = MEDIUM_COMPLEXITY; }},
      {"2 slices per thread",
       [](SEncParamExt& p) {
         p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
         p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 2 * unsigned(std::max<int>(1, p.iMultipleThreadIdc));
       }},
      {"camera usage", [](SEncParamExt& p) { p.iUsageType = CAMERA_VIDEO_REAL_TIME; }},
      {"no scene, background, adaptive quantisation",
       [](SEncParamExt& p) {
         p.bEnableSceneChangeDetect = false;
         p.bEnableBackgroundDetection = false;
         p.bEnableAdaptiveQuant = false;
       }},
  };
  return table;
}

void BM_ProbeSceneSetting(benchmark::State& state) {
  const Setting& s = settings().at(size_t(state.range(0)));
  state.SetLabel(s.name);
  internal::Tuning tune{s.adjust};
  auto enc = makeEncoder(int(state.range(1)), &tune);
  if (!enc) return state.SkipWithError("no encoder");
  std::vector<Image> pics(30, Image::Filled(kW, kH, {}, PixelFormat::kBGRX));
  for (size_t i = 0; i < pics.size(); i++) paintScene(pics[i], int(i) * 2);
  encodeInTurn(state, *enc, pics);
}
BENCHMARK(BM_ProbeSceneSetting)
    ->ArgNames({"setting", "threads"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 13, 1), {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Encode1080pMostlyStatic(benchmark::State& state) {
  auto enc = makeEncoder(int(state.range(0)));
  if (!enc) return state.SkipWithError("no encoder");
  Image pic = Image::Filled(kW, kH, {}, PixelFormat::kBGRX);
  paintMoving(pic, 0);
  size_t bytes = 0;
  int t = 0;
  for (auto _ : state) {
    // A 64 x 64 square moves along a row, like a small window or a blinking caret area.
    const int x0 = (t * 64) % (kW - 64);
    for (int y = 500; y < 564; y++)
      for (int x = x0; x < x0 + 64; x++) pic.Set(x, y, Rgb{uint8_t(t * 13), 200, 40});
    t++;
    auto f = enc->Encode(pic.view());
    if (!f.has_value()) return state.SkipWithError(f.error().text().c_str());
    bytes += f->data.size();
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_Encode1080pMostlyStatic)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RGBAToI420_1080p(benchmark::State& state) {
  Image pic = Image::Filled(kW, kH, {}, PixelFormat::kBGRX);
  paintMoving(pic, 1);
  std::vector<uint8_t> y(size_t(kW) * kH), u(y.size() / 4), v(y.size() / 4);
  for (auto _ : state) {
    RGBAToI420(pic.view(), kW, kH, y.data(), u.data(), v.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RGBAToI420_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::h264

BENCHMARK_MAIN();
