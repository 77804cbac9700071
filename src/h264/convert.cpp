// RGBA (or BGRX) to I420, BT.601 limited range, in integers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sys.h"
#include "h264/encoder.h"

namespace corvane::h264 {
namespace {

// Borrowed pointers for one conversion. Pixels take 4 bytes; y holds w bytes a row, u and v hold w
// / 2 bytes for every two rows.
struct Planes {
  const uint8_t* src = nullptr;
  size_t stride = 0;
  int ro = 0, go = 1, bo = 2;  // byte offsets of R, G, B within a pixel
  int w = 0, h = 0;
  uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
};

// Fixed point with 8 fraction bits, 128 rounding to nearest: black gives 16, and white gives (220
// * 255 + 128) >> 8 = 219, plus 16 = 235.
inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }

// Luma rows [r0, r1) (r0 even).
void convertRows(const Planes& p, int r0, int r1) {
  const int cw = p.w / 2;
  // Each step reads and writes two rows, so r1 must be even as well, or row r1 itself is touched.
  for (int r = r0; r < r1; r += 2) {
    const uint8_t* a = p.src + size_t(r) * p.stride;
    const uint8_t* b = a + p.stride;
    uint8_t* ya = p.y + size_t(r) * size_t(p.w);
    uint8_t* yb = ya + p.w;
    uint8_t* uo = p.u + size_t(r / 2) * size_t(cw);
    uint8_t* vo = p.v + size_t(r / 2) * size_t(cw);
    for (int i = 0; i < cw; i++) {
      const uint8_t* a0 = a + 8 * i;
      const uint8_t* a1 = a0 + 4;
      const uint8_t* b0 = b + 8 * i;
      const uint8_t* b1 = b0 + 4;
      const int R0 = a0[p.ro], G0 = a0[p.go], B0 = a0[p.bo];
      const int R1 = a1[p.ro], G1 = a1[p.go], B1 = a1[p.bo];
      const int R2 = b0[p.ro], G2 = b0[p.go], B2 = b0[p.bo];
      const int R3 = b1[p.ro], G3 = b1[p.go], B3 = b1[p.bo];
      ya[2 * i] = uint8_t(luma(R0, G0, B0));
      ya[2 * i + 1] = uint8_t(luma(R1, G1, B1));
      yb[2 * i] = uint8_t(luma(R2, G2, B2));
      yb[2 * i + 1] = uint8_t(luma(R3, G3, B3));
      const int R = (R0 + R1 + R2 + R3) >> 2;
      const int G = (G0 + G1 + G2 + G3) >> 2;
      const int B = (B0 + B1 + B2 + B3) >> 2;
      // The weighted sum can be negative and the shift rounds down: pure red gives -9562 >> 8 =
      // -38, so U is 90, while V reaches 240.
      uo[i] = uint8_t(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
      vo[i] = uint8_t(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    }
  }
}

// The rows of one conversion, shared with the pool tasks: a task that starts after the work is done
// finds no chunk left to claim and touches nothing else.
struct Job {
  Planes p;
  int chunks = 0;
  int rowsPerChunk = 0;  // luma rows
  std::atomic<int> next{0};
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;

  void work() {
    for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
      const int r0 = k * rowsPerChunk;
      convertRows(p, r0, std::min(p.h, r0 + rowsPerChunk));
      // Counting under the mutex means the waiter cannot miss the last chunk, and sees the rows
      // written before it.
      std::lock_guard<std::mutex> lock(mu);
      if (++done == chunks) cv.notify_all();
    }
  }
};

}  // namespace

RowSplit SplitRows(int h, unsigned cpus) {
  RowSplit s;
  s.workers = int(std::clamp(cpus, 1u, 8u));
  const int chroma = h / 2;
  // Rounded up so that the chunks cover every row: h = 1080 with 8 workers gives 68 chroma rows,
  // so 136 luma rows a chunk, 8 chunks, the last one of 128 rows.
  s.chromaRows = chroma == 0 ? 0 : (chroma + s.workers - 1) / s.workers;
  return s;
}

void RGBAToI420(const ImageView& pic, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v, WorkerPool* pool) {
  if (w <= 0 || h <= 0) return;
  auto job = std::make_shared<Job>();
  Planes& p = job->p;
  p.src = pic.pixels;
  p.stride = pic.stride();
  if (pic.format == PixelFormat::kBGRX) {
    p.ro = 2;
    p.bo = 0;
  }
  p.w = w;
  p.h = h;
  p.y = y;
  p.u = u;
  p.v = v;
  const RowSplit s = SplitRows(h, UsableCpus());
  job->rowsPerChunk = 2 * s.chromaRows;
  job->chunks = (h + job->rowsPerChunk - 1) / job->rowsPerChunk;
  WorkerPool& wp = pool ? *pool : WorkerPool::Default();
  // The calling thread takes chunks too, so the conversion finishes even if no pool thread is
  // free. The tasks share ownership of the job because one may start after this function has
  // returned.
  for (int i = 1; i < job->chunks; i++) asio::post(wp.pool(), [job] { job->work(); });
  job->work();
  std::unique_lock<std::mutex> lock(job->mu);
  // Chunks claimed by pool threads may still be running, and they use the caller's picture and
  // planes, so returning earlier would leave them with borrowed memory.
  job->cv.wait(lock, [&] { return job->done == job->chunks; });
}

}  // namespace corvane::h264
