/*
 * Compresses a frame's rectangles to JPEG in parallel: Encode sets up a shared job, posts helpers
 * to the pool and works on the job itself. Each worker takes one compressor slot and then claims
 * tile indexes from an atomic counter until none are left. Encode returns once every tile is
 * counted done, whether or not all helpers have started. EncodeJPEG uses the same compression for
 * a single picture, with a slot of its own.
 */
#include "video/jpeg_tiles.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/async.h"
#include "core/sys.h"
#include "video/frame_format.h"

namespace corvane {

// One compressor with its output buffer, used by one thread at a time.
struct TileEncoder::Slot {
  tjhandle tj = nullptr;
  unsigned char* buf = nullptr;
  unsigned long cap = 0;

  ~Slot() {
    if (buf) tjFree(buf);
    if (tj) tjDestroy(tj);
  }

  // Compresses the rectangle r of img into out (after the header already there). False on failure.
  bool compress(const ImageView& img, const RectT& r, int quality, Bytes& out) {
    if (!tj && !(tj = tjInitCompress())) return false;
    // The worst-case size for this rectangle. The buffer only grows, and having this much room is
    // what lets the call below forbid TurboJPEG to reallocate it.
    unsigned long need = tjBufSize(r.w, r.h, TJSAMP_420);
    if (need == (unsigned long)-1) return false;
    if (cap < need) {
      if (buf) tjFree(buf);
      buf = tjAlloc(int(need));
      cap = buf ? need : 0;
      if (!buf) return false;
    }
    unsigned long size = cap;
    // With a stride of 7,680 bytes, a tile at x 64, y 128 starts at 128 x 7,680 + 64 x 4 =
    // 983,296.
    const uint8_t* src = img.pixels + size_t(r.y) * img.stride() + size_t(r.x) * 4;
    int pf = img.format == PixelFormat::kBGRX ? TJPF_BGRX : TJPF_RGBX;
    if (tjCompress2(tj, src, r.w, int(img.stride()), r.h, pf, &buf, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
      return false;
    }
    out.insert(out.end(), buf, buf + size);
    return true;
  }
};

// The work of one frame. Shared with the pool tasks, so that a task that starts after the frame is
// done finds nothing left to claim and touches nothing else.
struct TileEncoder::Job {
  ImageView img;
  const RectT* rects = nullptr;
  size_t n = 0;
  int quality = 0;
  Bytes* out = nullptr;
  TileEncoder::Slot** slots = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<unsigned> nextSlot{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;

  void work() {
    // Claims a tile before touching anything else: rects, out and slots point into memory that may
    // be gone once Encode has returned, and a late helper leaves here.
    size_t i = next.fetch_add(1);
    if (i >= n) return;
    Slot* slot = slots[nextSlot.fetch_add(1)];
    for (; i < n; i = next.fetch_add(1)) {
      Bytes& o = out[i];
      o.resize(kTileHeaderSize);
      PutTileHeader(o.data(), rects[i]);
      if (!slot->compress(img, rects[i], quality, o)) {
        o.resize(kTileHeaderSize);
        failed.fetch_add(1);
      }
      // A failed tile counts as done too, or Encode would wait forever.
      std::lock_guard<std::mutex> lock(mu);
      if (++done == n) cv.notify_all();
    }
  }
};

TileEncoder::TileEncoder(WorkerPool& pool, unsigned parallel) : pool_(pool), parallel_(parallel) {
  if (parallel_ == 0) parallel_ = UsableCpus();
  for (unsigned i = 0; i < parallel_; i++) slots_.push_back(std::make_unique<Slot>());
}

TileEncoder::~TileEncoder() = default;

void TileEncoder::Encode(const ImageView& img, std::span<const RectT> rects, int quality) {
  count_ = rects.size();
  failures_ = 0;
  // Never shrinks, so tile buffers keep their capacity; Tiles() shows only the first count_.
  if (tiles_.size() < count_) tiles_.resize(count_);
  if (count_ == 0) return;
  std::vector<Slot*> slots;
  slots.reserve(slots_.size());
  for (auto& s : slots_) slots.push_back(s.get());

  auto job = std::make_shared<Job>();
  job->img = img;
  job->rects = rects.data();
  job->n = count_;
  job->quality = std::clamp(quality, 1, 100);
  job->out = tiles_.data();
  job->slots = slots.data();
  // The calling thread is the remaining worker: 3 tiles with 8 slots need 2 helpers. Workers thus
  // never outnumber slots, and count_ is at least 1 here, so this cannot wrap.
  const unsigned helpers = unsigned(std::min<size_t>(parallel_, count_)) - 1;
  for (unsigned i = 0; i < helpers; i++) asio::post(pool_.pool(), [job] { job->work(); });
  job->work();
  std::unique_lock<std::mutex> lock(job->mu);
  // Waits for tiles, not for helpers, so a busy pool cannot hold up a frame the calling thread
  // finishes alone.
  job->cv.wait(lock, [&] { return job->done == job->n; });
  failures_ = job->failed.load();
}

// The output starts empty, so no tile header precedes the JPEG; unlike Encode, it passes quality
// on unclamped.
Result<Bytes> EncodeJPEG(const ImageView& img, int quality) {
  TileEncoder::Slot slot;
  Bytes out;
  if (!slot.compress(img, RectT{0, 0, img.width, img.height}, quality, out)) {
    return Internal(std::string("jpeg: ") + tjGetErrorStr2(slot.tj));
  }
  return out;
}

}  // namespace corvane
