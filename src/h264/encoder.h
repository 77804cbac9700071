// The H.264 encoder over the loaded codec library, and the colour conversion that feeds it.
//
// An Encoder belongs to one owner (the stream loop) and is not safe for concurrent use; Encode blocks
// for the length of one frame (colour conversion on the worker pool, then the library's own threads),
// so it runs on a thread that may block, never on the I/O thread. Settings are fixed for the
// encoder's life: a new size, bitrate or frame rate means a new encoder, which starts with a key frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/async.h"
#include "core/result.h"
#include "platform/capture.h"

class ISVCEncoder;

namespace corvane::h264::internal {
struct Tuning;
}

namespace corvane::h264 {

struct Options {
  int width = 0;    // even, > 0
  int height = 0;   // even, > 0
  int bitrate = 0;  // bits per second
  float fps = 30;   // frames per second
  int threads = 1;  // the library's threads and slices; values <= 0 count as 1
};

class Encoder {
 public:
  struct Frame {
    std::span<const uint8_t> data;  // Annex B; empty when the encoder skipped the picture
    bool keyFrame = false;
  };

  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Converts pic (at least width x height, RGBA or BGRX; extra columns and rows are ignored) and
  // encodes it. The bytes live in the encoder's buffer until the next Encode.
  Result<Frame> Encode(const ImageView& pic);
  // Encode in two steps, so that the next picture's conversion can overlap this one's encoding: Take
  // converts pic into one of the encoder's two input pictures, in turn, and returns which (pic may
  // change once it returns); EncodeTaken encodes that input. Take may run on one thread while
  // EncodeTaken of the picture taken before runs on another; otherwise calls do not overlap, and an
  // input is taken again only after it was encoded.
  Result<int> Take(const ImageView& pic);
  Result<Frame> EncodeTaken(int input);
  // The next encoded picture is an IDR picture. Not while EncodeTaken runs.
  void ForceKeyframe();
  // Releases the library's instance; safe to call again. Encode fails afterwards.
  void Close();

  const Options& options() const { return opts_; }
  int64_t timestamp() const { return ts_; }  // of the last picture, in ms; 33 per picture

 private:
  friend Result<std::unique_ptr<Encoder>> NewEncoder(const Options& opts, WorkerPool* pool);
  friend Result<std::unique_ptr<Encoder>> newEncoder(const Options& opts, WorkerPool* pool,
                                                     const internal::Tuning* tune);
  Encoder(const Options& opts, WorkerPool& pool);
  struct Records;

  ISVCEncoder* enc_ = nullptr;
  Options opts_;
  WorkerPool& pool_;
  struct Planes {
    std::vector<uint8_t> y, u, v;
  };
  Planes in_[2];
  int next_ = 0;  // the input the next Take fills; Take's alone
  std::unique_ptr<Records> rec_;
  std::vector<uint8_t> out_;
  int64_t ts_ = 0;
};

// Makes an encoder (screen content, baseline profile, bitrate control, key frames only on request).
// Errors: "openh264 not loaded", "invalid size WxH", "WelsCreateSVCEncoder failed (n)",
// "GetDefaultParams failed (n)", "InitializeExt failed (n)". pool: for the colour conversion (null:
// the process's pool).
Result<std::unique_ptr<Encoder>> NewEncoder(const Options& opts, WorkerPool* pool = nullptr);

// BT.601 limited-range conversion of the first w x h pixels of pic (w, h even) into the planes Y
// (w x h), U and V ((w/2) x (h/2) each), in integers. Rows are split among at most 8 workers (the
// calling thread and pool threads), each a run of whole chroma rows; returns when all are done.
void RGBAToI420(const ImageView& pic, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v, WorkerPool* pool = nullptr);

// How RGBAToI420 splits h luma rows among the workers of a machine with `cpus` processors:
// the number of workers and the chroma rows each takes (the last may take fewer).
struct RowSplit {
  int workers = 1;
  int chromaRows = 0;
};
RowSplit SplitRows(int h, unsigned cpus);

}  // namespace corvane::h264
