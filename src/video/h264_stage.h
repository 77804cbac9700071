// The H.264 side of the stream loop: when to make, remake or key an encoder, and the encoding of one
// picture into a kind-6 message body.
//
// Threads: an H264Stage belongs to the stream loop and is used on its capture thread only (encoding
// blocks for a frame's length; the colour conversion spreads over the worker pool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "h264/encoder.h"
#include "platform/capture.h"

namespace corvane {

// What the stage needs of an encoder; h264::Encoder in the program, scripted ones in tests.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual Result<h264::Encoder::Frame> Encode(const ImageView& pic) = 0;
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
  explicit H264Stage(NewFrameEncoder make) : make_(std::move(make)) {}

  enum class Outcome {
    kSent,          // body() holds a kind-6 message body
    kSkipped,       // the encoder produced nothing for this picture
    kNoEncoder,     // no encoder could be made: the session goes on with JPEG
    kEncodeFailed,  // this picture failed; the encoder is gone and the next one starts with a key frame
  };
  // Encodes pic as frame number seq (the even part of its size). force asks for a key frame; a new
  // size or quality generation makes a new encoder (which starts with one). err holds the failure.
  Outcome Encode(const ImageView& pic, uint32_t seq, bool force, int quality, int fps, int qualGen, Error* err);

  const std::vector<uint8_t>& body() const { return body_; }
  // Frames that failed in a row; the loop gives H.264 up after a few.
  int failuresInARow() const { return failures_; }
  void Close() { enc_.reset(); }

 private:
  NewFrameEncoder make_;
  std::unique_ptr<FrameEncoder> enc_;
  int w_ = -1, h_ = -1, gen_ = -1;
  int failures_ = 0;
  std::vector<uint8_t> body_;
};

}  // namespace corvane
