// Host pipeline benchmarks on a private 1920x1080 Xvfb screen:
//   BM_HostPipeline      capture (XShm, reading the damaged rows) + change detection in the damaged
//                        tiles + parallel JPEG tiles + AES-256-GCM sealing of
//                        every message; painting is not timed. Reports frames per second and the host
//                        time of each stage per frame. Two screens: /0 a photograph-like picture that
//                        scrolls by 8 pixels each frame (every pixel changes), /1 a 200x100 area of it
//                        that changes each frame while the rest of the screen stays.
//   BM_StreamLoopStatic  the whole stream loop on a static screen for 10 s at the session's frame-rate
//                        ceiling: CPU use of this process (and of the X server) in % of one core.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#undef Status

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/async.h"
#include "platform/x11/capture_x11.h"
#include "video/frame_format.h"
#include "video/jpeg_tiles.h"
#include "video/rects.h"
#include "video/stream_loop.h"
#include "xvfb_server.h"

namespace corvane {
namespace {

constexpr int kW = 1920, kH = 1080;

testing::XvfbServer& server() {
  static std::unique_ptr<testing::XvfbServer> s = [] {
    std::string err;
    auto srv = testing::XvfbServer::Start(kW, kH, 24, {}, &err);
    if (!srv) {
      std::fprintf(stderr, "Xvfb: %s\n", err.c_str());
      std::exit(1);
    }
    return srv;
  }();
  return *s;
}

// Paints a wide photograph-like picture (smooth light, texture, edges) onto the root window through
// shared memory, scrolled horizontally.
class ScrollPainter {
 public:
  explicit ScrollPainter(const std::string& name) {
    dpy_ = XOpenDisplay(name.c_str());
    int scr = DefaultScreen(dpy_);
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, scr), unsigned(DefaultDepth(dpy_, scr)), ZPixmap, nullptr, &shm_,
                           2 * kW, kH);
    shm_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * kH, IPC_CREAT | 0600);
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    uint32_t seed = 12345;
    for (int y = 0; y < kH; y++) {
      auto* row = reinterpret_cast<uint32_t*>(img_->data + size_t(y) * img_->bytes_per_line);
      for (int x = 0; x < 2 * kW; x++) {
        seed = seed * 1664525u + 1013904223u;
        double light = 0.5 + 0.5 * std::sin(x * 0.004) * std::cos(y * 0.006);
        int noise = int(seed >> 28) - 8;
        int r = int(200 * light + 40 * std::sin((x + y) * 0.03)) + noise;
        int g = int(160 * light + 60 * std::cos(x * 0.011)) + noise;
        int b = int(120 + 100 * std::sin(y * 0.02 + x * 0.001)) + noise;
        if ((x / 240 + y / 180) % 7 == 0) r = 255 - r;  // hard edges, like objects in a photo
        auto clamp = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        row[x] = (clamp(r) << 16) | (clamp(g) << 8) | clamp(b);
      }
    }
  }
  ~ScrollPainter() {
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
    shmdt(shm_.shmaddr);
    img_->data = nullptr;
    XDestroyImage(img_);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void Paint(int frame) {
    XShmPutImage(dpy_, DefaultRootWindow(dpy_), gc_, img_, (frame * 8) % kW, 0, 0, 0, kW, kH, False);
    XSync(dpy_, False);
  }
  // Paints only a w x h area at (x, y), with the picture scrolled as for Paint(frame).
  void PaintArea(int frame, int x, int y, int w, int h) {
    XShmPutImage(dpy_, DefaultRootWindow(dpy_), gc_, img_, (frame * 8) % kW + x, y, x, y, unsigned(w), unsigned(h),
                 False);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  GC gc_ = nullptr;
};

// Seals messages the way the session channel does: AES-256-GCM, 12-byte nonce from a counter.
class Sealer {
 public:
  Sealer() {
    ctx_ = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1, 2, 3};
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }
  size_t Seal(uint8_t kind, std::span<const uint8_t> payload) {
    unsigned char nonce[12] = {};
    uint64_t n = ctr_++;
    for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(n >> (56 - 8 * i));
    out_.resize(payload.size() + 1 + 16);
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    int len = 0, total = 0;
    EVP_EncryptUpdate(ctx_, out_.data(), &len, &kind, 1);
    total += len;
    EVP_EncryptUpdate(ctx_, out_.data() + total, &len, payload.data(), int(payload.size()));
    total += len;
    EVP_EncryptFinal_ex(ctx_, out_.data() + total, &len);
    total += len;
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out_.data() + total);
    return size_t(total) + 16;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  uint64_t ctr_ = 0;
  Bytes out_;
};

void BM_HostPipeline(benchmark::State& state) {
  ScrollPainter painter(server().Name());
  x11::X11CaptureOptions opt;
  opt.displayName = server().Name();
  auto cap = x11::NewX11Capturer(opt);
  WorkerPool& pool = WorkerPool::Default();
  TileEncoder enc(pool);
  Sealer sealer;
  std::vector<uint8_t> prev;
  std::vector<RectT> rects;
  Display d;
  d.w = kW;
  d.h = kH;
  int frame = 0;
  double bytes = 0, tiles = 0;
  uint32_t seq = 0;
  using Ms = std::chrono::duration<double, std::milli>;
  double tCapture = 0, tDiff = 0, tEncode = 0, tSeal = 0, damaged = 0;
  const bool small = state.range(0) == 1;
  constexpr int kAreaX = 860, kAreaY = 490, kAreaW = 200, kAreaH = 100;
  painter.Paint(frame++);
  // The first picture is taken before timing starts, so every timed frame is a change to a known one.
  if (auto first = cap->Capture(d); first.has_value()) {
    prev.assign(first->image.pixels, first->image.pixels + first->image.size());
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (small) {
      painter.PaintArea(frame++, kAreaX, kAreaY, kAreaW, kAreaH);
    } else {
      painter.Paint(frame++);
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto got = cap->Capture(d);
    auto t1 = std::chrono::steady_clock::now();
    if (!got.has_value()) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    const ImageView& img = got->image;
    // As the frame source does: the tiles the damage touches are compared and taken in one pass (all
    // of them when the capturer cannot tell), a picture of a new size goes out whole.
    if (prev.size() == img.size()) {
      const RectT whole{0, 0, img.width, img.height};
      std::span<const RectT> damage(&whole, 1);
      if (got->damageKnown) damage = got->damage;
      if (!got->unchanged) diffRectsAndTake(prev, img, damage, rects);
      else rects.clear();
    } else {
      stripRects(img.width, img.height, rects);
      prev.assign(img.pixels, img.pixels + img.size());
    }
    auto t2 = std::chrono::steady_clock::now();
    enc.Encode(img, rects, 60);
    auto t3 = std::chrono::steady_clock::now();
    seq++;
    bytes += double(sealer.Seal(3, FrameBeginBody(seq, img.width, img.height)));
    for (const Bytes& t : enc.Tiles()) bytes += double(sealer.Seal(2, t));
    bytes += double(sealer.Seal(4, FrameEndBody(seq)));
    tiles += double(enc.Tiles().size());
    auto t4 = std::chrono::steady_clock::now();
    tCapture += Ms(t1 - t0).count(), tDiff += Ms(t2 - t1).count(), tEncode += Ms(t3 - t2).count();
    tSeal += Ms(t4 - t3).count();
    damaged += got->damageKnown ? 1 : 0;
  }
  const double n = double(state.iterations());
  state.counters["ms_capture"] = tCapture / n;
  state.counters["ms_diff_copy"] = tDiff / n;
  state.counters["ms_encode"] = tEncode / n;
  state.counters["ms_seal"] = tSeal / n;
  state.counters["ms_host"] = (tCapture + tDiff + tEncode + tSeal) / n;
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] = bytes / double(state.iterations());
  state.counters["tiles_per_frame"] = tiles / double(state.iterations());
  state.counters["capture"] = cap->Name() == "XShm" ? 1 : 0;
  state.counters["damage_known"] = damaged / n;  // share of frames whose damage the capturer knew
}
BENCHMARK(BM_HostPipeline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Counts what the loop sends and acknowledges every frame at once, as a fast viewer would.
class CountingSink : public FrameSink {
 public:
  explicit CountingSink(std::shared_ptr<StreamSettings> s) : s_(std::move(s)) {}
  Task<Status> Send(uint8_t kind, std::span<const uint8_t> payload) override {
    pictures++;
    if (kind == kKindFrameEnd) {
      frames++;
      s_->Ack(*ParseFrameEnd(payload));
    }
    co_return Ok();
  }
  Task<Status> SendJSON(const nlohmann::json& v) override {
    json++;
    co_return Ok();
  }
  std::atomic<int> pictures{0}, frames{0}, json{0};

 private:
  std::shared_ptr<StreamSettings> s_;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_StreamLoopStatic(benchmark::State& state) {
  ScrollPainter painter(server().Name());
  painter.Paint(0);
  IoThread io;
  for (auto _ : state) {
    auto settings = std::make_shared<StreamSettings>(io.executor());
    settings->maxFPS = int32_t(state.range(0));
    auto sink = std::make_shared<CountingSink>(settings);
    auto ctx = Context::Root(io.executor());
    StreamParams p;
    p.sid = "benchmark";
    Display d;
    d.name = "Display 1 (1920x1080)";
    d.w = kW;
    d.h = kH;
    d.primary = true;
    p.displays = {d};
    p.settings = settings;
    p.sink = sink;
    p.ctx = ctx;
    const std::string name = server().Name();
    p.newCapturer = [name] {
      x11::X11CaptureOptions opt;
      opt.displayName = name;
      return std::unique_ptr<Capturer>(x11::NewX11Capturer(opt));
    };
    p.timings.codecWait = std::chrono::milliseconds(10);
    std::atomic<bool> done{false};
    Spawn(io.executor(), [](StreamParams p, std::atomic<bool>* done) -> Task<void> {
      co_await streamLoop(std::move(p));
      done->store(true);
    }(p, &done));
    // Let the first full picture go out, then measure a quiet screen.
    while (sink->frames.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int picturesBefore = sink->pictures.load();
    const double cpu0 = cpuSeconds(), x0 = processCpuSeconds(server().Pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["host_cpu_pct"] = 100 * (cpuSeconds() - cpu0) / wall;
    state.counters["xserver_cpu_pct"] = 100 * (processCpuSeconds(server().Pid()) - x0) / wall;
    state.counters["picture_msgs"] = sink->pictures.load() - picturesBefore;
    ctx->Cancel();
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
BENCHMARK(BM_StreamLoopStatic)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
