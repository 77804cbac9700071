#include "app/screenshot.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "video/jpeg_tiles.h"

namespace corvane {

PictureSize ScreenshotSize(int w, int h, int maxSide) {
  if (w <= maxSide && h <= maxSide) return {w, h};
  if (w >= h) {
    int nh = static_cast<int>(int64_t(h) * maxSide / w);
    return {maxSide, std::max(nh, 1)};
  }
  int nw = static_cast<int>(int64_t(w) * maxSide / h);
  return {std::max(nw, 1), maxSide};
}

Image ScaleBilinear(const ImageView& src, int w, int h) {
  Image out;
  out.width = w;
  out.height = h;
  out.format = src.format;
  out.pixels.resize(size_t(w) * size_t(h) * 4);
  if (w <= 0 || h <= 0 || src.width <= 0 || src.height <= 0) return out;

  // Source positions in 16.16 fixed point, sampled at pixel centres.
  struct Tap {
    int i0, i1;
    uint32_t f;  // weight of i1, 0..65536
  };
  auto taps = [](int dst, int srcLen) {
    std::vector<Tap> t(static_cast<size_t>(dst));
    const int64_t step = (int64_t(srcLen) << 16) / dst;
    for (int i = 0; i < dst; ++i) {
      int64_t pos = step * i + step / 2 - 32768;
      if (pos < 0) pos = 0;
      int i0 = static_cast<int>(pos >> 16);
      if (i0 >= srcLen - 1) {
        t[size_t(i)] = Tap{srcLen - 1, srcLen - 1, 0};
        continue;
      }
      t[size_t(i)] = Tap{i0, i0 + 1, static_cast<uint32_t>(pos & 0xFFFF)};
    }
    return t;
  };
  const auto xs = taps(w, src.width);
  const auto ys = taps(h, src.height);

  for (int y = 0; y < h; ++y) {
    const Tap& ty = ys[size_t(y)];
    const uint8_t* r0 = src.row(ty.i0);
    const uint8_t* r1 = src.row(ty.i1);
    uint8_t* d = out.pixels.data() + size_t(y) * size_t(w) * 4;
    const uint32_t fy = ty.f >> 8, gy = 256 - fy;  // 8-bit weights keep the sums in 32 bits
    for (int x = 0; x < w; ++x) {
      const Tap& tx = xs[size_t(x)];
      const uint32_t fx = tx.f >> 8, gx = 256 - fx;
      const uint8_t* a = r0 + size_t(tx.i0) * 4;
      const uint8_t* b = r0 + size_t(tx.i1) * 4;
      const uint8_t* c = r1 + size_t(tx.i0) * 4;
      const uint8_t* e = r1 + size_t(tx.i1) * 4;
      for (int k = 0; k < 4; ++k) {
        uint32_t top = a[k] * gx + b[k] * fx;
        uint32_t bottom = c[k] * gx + e[k] * fx;
        d[k] = static_cast<uint8_t>((top * gy + bottom * fy + 32768) >> 16);
      }
      d += 4;
    }
  }
  return out;
}

Result<std::string> CaptureScreenshot(const ScreenshotSource& src, int maxSide) {
  std::vector<Display> displays = src.displays ? src.displays() : std::vector<Display>{};
  if (displays.empty() || !src.newCapturer) return Error(ErrCode::kUnavailable, "no display");
  std::unique_ptr<Capturer> cap = src.newCapturer();
  if (!cap) return Error(ErrCode::kUnavailable, "no display");
  auto shot = cap->Capture(displays.front());
  if (!shot.has_value()) {
    cap->Close();
    return shot.error();
  }
  const ImageView& img = shot->image;
  PictureSize size = ScreenshotSize(img.width, img.height, maxSide);
  Result<Bytes> jpeg = Bytes{};
  if (size.w == img.width && size.h == img.height) {
    jpeg = EncodeJPEG(img, kScreenshotQuality);
  } else {
    Image scaled = ScaleBilinear(img, size.w, size.h);
    jpeg = EncodeJPEG(scaled.view(), kScreenshotQuality);
  }
  cap->Close();
  if (!jpeg.has_value()) return jpeg.error();
  return Base64Encode(*jpeg);
}

namespace {

// Starts CaptureScreenshot on a new thread, stored in *thread once it runs; the returned operation
// completes on the awaiting coroutine's executor. A plain function, so that the initiation's lambda is
// not a temporary of a co_await expression (g++ 12 coroutine temporaries: see core/async.h).
Task<Result<std::string>> captureOnThread(ScreenshotSource src, int maxSide, std::shared_ptr<std::thread> thread) {
  auto started = std::make_shared<std::mutex>();
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<std::string>)>(
      [src = std::move(src), maxSide, thread, started](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::lock_guard<std::mutex> hold(*started);
        *thread = std::thread([src = std::move(src), maxSide, started, handler = std::move(handler),
                               work = std::move(work)]() mutable {
          { std::lock_guard<std::mutex> wait(*started); }
          Result<std::string> r = CaptureScreenshot(src, maxSide);
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), r = std::move(r), w = std::move(work)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

Task<Result<std::string>> screenshotJPEG(ScreenshotSource src, int maxSide) {
  // The thread is joined before the result is returned, so nothing of it outlives the call (or the
  // executor it reports to).
  auto thread = std::make_shared<std::thread>();
  auto op = captureOnThread(std::move(src), maxSide, thread);
  auto r = co_await std::move(op);
  // The thread's last step was handing over the result: this wait is short.
  if (thread->joinable()) thread->join();
  co_return r;
}

}  // namespace corvane
