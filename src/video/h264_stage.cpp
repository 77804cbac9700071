/*
 * Turns pictures into H.264 message bodies, keeping one encoder from frame to frame.
 * H264Stage::Encode reuses it while the even size and the quality generation stay the same;
 * otherwise it derives new options and asks the factory for another. The encoder's output then
 * goes behind the message header in a buffer that is reused.
 */
#include "video/h264_stage.h"

#include <algorithm>
#include <thread>

#include "video/frame_format.h"

namespace corvane {
namespace {

class LibraryEncoder final : public FrameEncoder {
 public:
  explicit LibraryEncoder(std::unique_ptr<h264::Encoder> e) : e_(std::move(e)) {}
  Result<h264::Encoder::Frame> Encode(const ImageView& pic) override { return e_->Encode(pic); }
  void ForceKeyframe() override { e_->ForceKeyframe(); }

 private:
  std::unique_ptr<h264::Encoder> e_;
};

}  // namespace

NewFrameEncoder LibraryEncoders() {
  return [](const h264::Options& o) -> Result<std::unique_ptr<FrameEncoder>> {
    auto e = h264::NewEncoder(o);
    if (!e.has_value()) return e.error();
    return std::unique_ptr<FrameEncoder>(new LibraryEncoder(std::move(*e)));
  };
}

int H264Bitrate(int width, int height, int fps, int quality) {
  // 1280x720 at 30 fps and quality 60 gives 27,648,000 x 0.10 = 2,764,800; 1920x1080 at 60 fps and
  // quality 80 gives 22,394,880, cut to 20,000,000.
  const double factor = quality <= 35 ? 0.04 : quality <= 45 ? 0.08 : quality < 80 ? 0.10 : 0.18;
  const double bits = double(width) * double(height) * double(fps) * factor;
  return int(std::clamp(bits, 500000.0, 20000000.0));
}

// A count of 0 (unknown) still gives one thread; 6 gives 3.
int H264Threads(unsigned cpus) { return std::clamp(int(cpus / 2), 1, 4); }

H264Stage::Outcome H264Stage::Encode(const ImageView& pic, uint32_t seq, bool force, int quality, int fps,
                                     int qualGen, Error* err) {
  // Clearing the low bit turns 1367 into 1366, so a change between those two keeps the encoder.
  const int w = pic.width & ~1, h = pic.height & ~1;
  if (enc_ && w == w_ && h == h_ && qualGen == gen_) {
    if (force) enc_->ForceKeyframe();
  } else {
    // Quality and fps reach an encoder only here; a change of either needs a new qualGen or size
    // to take effect.
    enc_.reset();
    h264::Options o;
    o.width = w;
    o.height = h;
    o.bitrate = H264Bitrate(w, h, fps, quality);
    o.fps = float(fps);
    o.threads = H264Threads(std::thread::hardware_concurrency());
    auto made = make_(o);
    if (!made.has_value()) {
      *err = made.error();
      return Outcome::kNoEncoder;
    }
    enc_ = std::move(*made);
    w_ = w, h_ = h, gen_ = qualGen;
  }
  auto f = enc_->Encode(pic);
  if (!f.has_value()) {
    *err = f.error();
    enc_.reset();
    failures_++;
    return Outcome::kEncodeFailed;
  }
  // A skipped picture also ends a run of failures.
  failures_ = 0;
  if (f->data.empty()) return Outcome::kSkipped;
  const auto head = H264Header(f->keyFrame, seq, w, h);
  body_.assign(head.begin(), head.end());
  body_.insert(body_.end(), f->data.begin(), f->data.end());
  return Outcome::kSent;
}

}  // namespace corvane
