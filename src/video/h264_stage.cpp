/*
 * Encodes pictures as H.264 across two threads that share one job slot and one result slot under a
 * mutex. Begin, on the caller's thread, converts the picture into an encoder input and posts that
 * input's number; run encodes it on the stage's thread, and Finish collects the result and puts
 * the message header before it. Between Begin and Finish the caller may convert one more picture
 * with TakeAhead, whose input number the next Begin consumes. Any encoding error drops the
 * encoder, so the next Begin makes a new one.
 */
#include "video/h264_stage.h"

#include <algorithm>
#include <thread>

#include "core/sys.h"
#include "video/frame_format.h"

namespace corvane {
namespace {

class LibraryEncoder final : public FrameEncoder {
 public:
  explicit LibraryEncoder(std::unique_ptr<h264::Encoder> e) : e_(std::move(e)) {}
  Result<int> Take(const ImageView& pic) override { return e_->Take(pic); }
  Result<h264::Encoder::Frame> EncodeTaken(int input) override { return e_->EncodeTaken(input); }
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

// For example, 1920 x 1080 at 30 fps and quality 60 gives 62,208,000 x 0.10 = 6,220,800 bits per
// second, while 640 x 360 at 10 fps and quality 30 gives 92,160 and is raised to 500,000.
int H264Bitrate(int width, int height, int fps, int quality) {
  const double factor = quality <= 35 ? 0.04 : quality <= 45 ? 0.08 : quality < 80 ? 0.10 : 0.18;
  const double bits = double(width) * double(height) * double(fps) * factor;
  return int(std::clamp(bits, 500000.0, 20000000.0));
}

// One processor halves to 0 and is raised to 1; twelve halve to 6 and are cut to 4.
int H264Threads(unsigned cpus) {
  return std::clamp(int(cpus / 2), 1, 4);
}

H264Stage::H264Stage(NewFrameEncoder make) : make_(std::move(make)), thread_([this] { run(); }) {}

H264Stage::~H264Stage() {
  {
    // Set under the lock, so that run cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();  // after the encoding under way, if any
  enc_.reset();
}

void H264Stage::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || job_.has_value(); });
    // Tests the job rather than quit_, so a job posted before the destructor ran is still encoded
    // before the thread ends.
    if (!job_) return;
    const int input = *job_;
    job_.reset();
    FrameEncoder* enc = enc_.get();  // set before the job was posted, and kept until Finish
    // The lock is not held while encoding; otherwise finished() and expectedEnd() would block the
    // capture thread for the whole encode.
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    auto f = enc->EncodeTaken(input);
    const auto took = std::chrono::steady_clock::now() - start;
    lock.lock();
    lastTook_ = took;
    done_ = std::move(f);
    cv_.notify_all();
  }
}

H264Stage::Outcome H264Stage::Encode(const ImageView& pic, uint32_t seq, bool force, int quality, int fps, int qualGen,
                                     Error* err) {
  const Outcome began = Begin(pic, seq, force, quality, fps, qualGen, err);
  return began == Outcome::kSent ? Finish(err) : began;
}

bool H264Stage::TakeAhead(const ImageView& pic, int qualGen) {
  ahead_.reset();
  // Sizes are compared after rounding down to even, as Begin stores them: a 1367 x 769 picture
  // matches a 1366 x 768 encoder.
  if (!enc_ || (pic.width & ~1) != w_ || (pic.height & ~1) != h_ || qualGen != gen_) return false;
  auto input = enc_->Take(pic);
  if (!input.has_value()) return false;  // Begin converts it again and reports the error
  ahead_ = *input;
  return true;
}

H264Stage::Outcome H264Stage::Begin(const ImageView& pic, uint32_t seq, bool force, int quality, int fps, int qualGen,
                                    Error* err) {
  const int w = pic.width & ~1, h = pic.height & ~1;
  if (enc_ && w == w_ && h == h_ && qualGen == gen_) {
    if (force) enc_->ForceKeyframe();
  } else {
    // An input number means something only to the encoder that gave it, so it goes before that
    // encoder does.
    ahead_.reset();
    enc_.reset();
    h264::Options o;
    o.width = w;
    o.height = h;
    o.bitrate = H264Bitrate(w, h, fps, quality);
    o.fps = float(fps);
    o.threads = H264Threads(UsableCpus());
    auto made = make_(o);
    if (!made.has_value()) {
      *err = made.error();
      return Outcome::kNoEncoder;
    }
    enc_ = std::move(*made);
    w_ = w, h_ = h, gen_ = qualGen;
  }
  std::optional<int> input = ahead_;
  ahead_.reset();
  if (!input) {
    auto taken = enc_->Take(pic);
    if (!taken.has_value()) {
      *err = taken.error();
      enc_.reset();
      failures_++;
      return Outcome::kEncodeFailed;
    }
    input = *taken;
  }
  seq_ = seq;
  pending_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = *input;
    // Clears an older result together with posting the job, so that Finish can only wake on this
    // picture's.
    done_.reset();
    posted_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
  return Outcome::kSent;
}

std::chrono::steady_clock::time_point H264Stage::expectedEnd() {
  std::lock_guard<std::mutex> lock(mu_);
  return posted_ + lastTook_;
}

bool H264Stage::finished() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_.has_value();
}

H264Stage::Outcome H264Stage::Finish(Error* err) {
  // Stays in place when nothing is pending: the wait then ends at once and the call takes the
  // failure path below.
  Result<h264::Encoder::Frame> f = Internal("no encoding under way");
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_.has_value() || !pending_; });
    if (done_) f = std::move(*done_);
    done_.reset();
  }
  pending_ = false;
  if (!f.has_value()) {
    *err = f.error();
    enc_.reset();
    failures_++;
    return Outcome::kEncodeFailed;
  }
  // An encode without output also ends a run of failures.
  failures_ = 0;
  if (f->data.empty()) return Outcome::kSkipped;
  const int w = w_, h = h_;
  const auto head = H264Header(f->keyFrame, seq_, w, h);
  body_.assign(head.begin(), head.end());
  body_.insert(body_.end(), f->data.begin(), f->data.end());
  return Outcome::kSent;
}

}  // namespace corvane
