// The H.264 side of the stream loop: when to make, remake or key an encoder, and the encoding of one
// picture into a kind-6 message body.
//
// Threads: an H264Stage belongs to the stream loop and is used on its capture thread only. The colour
// conversion runs there (spread over the worker pool); the library's encoding runs on the stage's own
// encoder thread, so that the capture thread can take and convert the next picture meanwhile. At most
// one picture is being encoded and one converted ahead, each in its own input of the encoder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "h264/encoder.h"
#include "platform/capture.h"

namespace corvane {

// What the stage needs of an encoder; h264::Encoder in the program, scripted ones in tests.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // As h264::Encoder's Take and EncodeTaken (the same rules on threads and inputs).
  virtual Result<int> Take(const ImageView& pic) = 0;
  virtual Result<h264::Encoder::Frame> EncodeTaken(int input) = 0;
  // Not while EncodeTaken runs.
  virtual void ForceKeyframe() = 0;
};
using NewFrameEncoder = std::function<Result<std::unique_ptr<FrameEncoder>>(const h264::Options&)>;

// Encoders on the loaded codec library.
NewFrameEncoder LibraryEncoders();

// The H.264 bitrate for a picture: width x height x fps x factor (0.04 up to quality 35, 0.08 up to
// 45, 0.10 below 80, 0.18 above), truncated, then kept within 500,000 .. 20,000,000 bits per second.
int H264Bitrate(int width, int height, int fps, int quality);
// Encoder threads: half the processors, 1 .. 4.
int H264Threads(unsigned cpus);

class H264Stage {
 public:
  explicit H264Stage(NewFrameEncoder make);
  // Waits for an encode under way (the library cannot be interrupted), then ends the encoder thread
  // and releases the encoder.
  ~H264Stage();
  H264Stage(const H264Stage&) = delete;
  H264Stage& operator=(const H264Stage&) = delete;

  enum class Outcome {
    kSent,          // body() holds a kind-6 message body
    kSkipped,       // the encoder produced nothing for this picture
    kNoEncoder,     // no encoder could be made: the session goes on with JPEG
    kEncodeFailed,  // this picture failed; the encoder is gone and the next one starts with a key frame
  };
  // Encodes pic as frame number seq (the even part of its size) and waits for it: Begin, then Finish.
  Outcome Encode(const ImageView& pic, uint32_t seq, bool force, int quality, int fps, int qualGen, Error* err);

  // Begins encoding pic as frame number seq: makes the encoder when there is none or the size or
  // quality generation changed (a new encoder starts with a key frame), asks for a key frame when
  // force is set, converts pic (unless TakeAhead took it) and hands the encoding to the encoder
  // thread. pic may change once it returns. Returns kSent when the encoding is under way (Finish
  // tells how it ended), otherwise kNoEncoder or kEncodeFailed with err set. Not while encoding.
  Outcome Begin(const ImageView& pic, uint32_t seq, bool force, int quality, int fps, int qualGen, Error* err);
  // Waits for the encoding Begin started; kSent (body() holds the frame), kSkipped or kEncodeFailed.
  Outcome Finish(Error* err);
  bool encoding() const { return pending_; }
  // Whether the encoding Begin started has ended (Finish will not wait).
  bool finished();
  // When the encoding Begin started is expected to end: as long after it was handed over as the
  // last finished one took (at once when none finished yet).
  std::chrono::steady_clock::time_point expectedEnd();
  // Converts pic now, while the previous picture may still be encoding, when the present encoder
  // will take it (same size and quality generation); the next Begin then uses this conversion, so
  // pic must be the picture that Begin gets. True when it was taken.
  bool TakeAhead(const ImageView& pic, int qualGen);

  const std::vector<uint8_t>& body() const { return body_; }
  // Frames that failed in a row; the loop gives H.264 up after a few.
  int failuresInARow() const { return failures_; }

 private:
  void run();  // the encoder thread

  NewFrameEncoder make_;
  std::unique_ptr<FrameEncoder> enc_;
  int w_ = -1, h_ = -1, gen_ = -1;
  int failures_ = 0;
  std::optional<int> ahead_;  // the input TakeAhead filled
  bool pending_ = false;      // Begin handed a picture over and Finish has not taken its result
  uint32_t seq_ = 0;          // of the pending picture
  std::vector<uint8_t> body_;

  // Shared with the encoder thread, under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> job_;                            // the input to encode
  std::optional<Result<h264::Encoder::Frame>> done_;  // its result
  std::chrono::steady_clock::time_point posted_;      // when the job was handed over
  std::chrono::steady_clock::duration lastTook_{};    // how long the last finished encoding took
  bool quit_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace corvane
