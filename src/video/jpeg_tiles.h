// JPEG tiles: rectangles of a picture encoded with TurboJPEG, several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "platform/capture.h"
#include "video/rects.h"

namespace corvane {

class WorkerPool;
class TileEncoder;
Result<Bytes> EncodeJPEG(const ImageView& img, int quality);

// Encodes the tiles of one frame at a time. Owns one TurboJPEG compressor and one output buffer per
// parallel slot and the tile buffers of the last frame, all reused from frame to frame.
// Not safe for concurrent use: one Encode at a time (the stream loop's).
class TileEncoder {
 public:
  // At most `parallel` tiles are encoded at once (0: the processors this process may use): one on the
  // calling thread, the others on threads of `pool`.
  explicit TileEncoder(WorkerPool& pool, unsigned parallel = 0);
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // Encodes every rectangle of img (baseline JPEG, 4:2:0, quality 1..100) into Tiles()[i]: the
  // 8-byte tile header of rects[i], then the JPEG. Blocks until all are done; img must stay unchanged
  // until then. A tile that fails to encode holds its header only; Failures() counts them.
  void Encode(const ImageView& img, std::span<const RectT> rects, int quality);

  std::span<const Bytes> Tiles() const { return {tiles_.data(), count_}; }
  int Failures() const { return failures_; }
  unsigned Parallel() const { return parallel_; }

 private:
  friend Result<Bytes> EncodeJPEG(const ImageView& img, int quality);
  struct Slot;
  struct Job;
  WorkerPool& pool_;
  unsigned parallel_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Bytes> tiles_;
  size_t count_ = 0;
  int failures_ = 0;
};

// EncodeJPEG (declared above): one picture as a single JPEG, for tests and tools (not the hot path).

}  // namespace corvane
