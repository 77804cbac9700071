#include "video/adaptive_codec.h"

#include <algorithm>

namespace corvane {

double ChangedFraction(std::span<const RectT> rects, int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  int64_t area = 0;
  for (const RectT& r : rects) area += int64_t(std::max(0, r.w)) * std::max(0, r.h);
  return std::min(1.0, double(area) / (double(w) * double(h)));
}

AdaptiveCodec::AdaptiveCodec(const AdaptiveRule& rule, Clock::time_point now)
    : rule_(rule), busy_(size_t(std::max(1, rule.window)), 0), since_(now) {}

bool AdaptiveCodec::Observe(double fraction, Clock::time_point now) {
  const uint8_t b = fraction >= rule_.busyArea ? 1 : 0;
  busyCount_ += int(b) - int(busy_[next_]);
  busy_[next_] = b;
  next_ = (next_ + 1) % busy_.size();
  filled_ = std::min(filled_ + 1, busy_.size());
  if (filled_ < busy_.size() || now - since_ < rule_.dwell) return false;
  const bool want = h264_ ? busyCount_ > rule_.downBusy : busyCount_ >= rule_.upBusy;
  if (want == h264_) return false;
  h264_ = want;
  since_ = now;
  return true;
}

}  // namespace corvane
