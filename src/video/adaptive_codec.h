// The adaptive codec rule: JPEG tiles while the changed part of the screen stays small, H.264 while
// most of it keeps changing.
//
// JPEG tiles cost the host little CPU and add little latency when few tiles change (typing, a
// pointer, a clock), but their bandwidth grows with the changed area; H.264 pays off when most of the
// screen moves (scrolling, video, a dragged window). The rule looks at the last `window` rounds of the
// stream (a round is one look at the screen, about one per frame interval, with or without a change)
// and calls a round busy when at least `busyArea` of the picture changed in it. It switches to H.264
// when at least `upBusy` rounds of a full window were busy, and back to JPEG when at most `downBusy`
// were. The gap between the two thresholds and the minimum dwell time in each codec keep it from
// flapping: one noisy frame (a full-screen flash, a menu opening) makes one busy round, far from
// `upBusy`; a scroll that pauses for a moment keeps enough busy rounds in the window to stay on H.264.
//
// Threads: belongs to one stream's capture thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/async.h"
#include "video/rects.h"

namespace corvane {

struct AdaptiveRule {
  int window = 30;           // rounds looked back on: half a second at 60 frames per second
  double busyArea = 0.30;    // a round is busy when this fraction of the picture changed
  int upBusy = 20;           // busy rounds of a full window that switch JPEG to H.264
  int downBusy = 3;          // busy rounds at most that switch H.264 back to JPEG
  Duration dwell = std::chrono::seconds(2);  // least time in a codec before the next switch
};

// The fraction of a w x h picture that rects (disjoint, as the change detection makes them) cover.
double ChangedFraction(std::span<const RectT> rects, int w, int h);

class AdaptiveCodec {
 public:
  // Starts on JPEG at `now`.
  AdaptiveCodec(const AdaptiveRule& rule, Clock::time_point now);

  // One round in which `fraction` of the picture changed. Returns true when the codec switches with
  // this round (h264() then tells the new one).
  bool Observe(double fraction, Clock::time_point now);
  bool h264() const { return h264_; }

 private:
  AdaptiveRule rule_;
  std::vector<uint8_t> busy_;  // ring of the last rounds: 1 when busy
  size_t next_ = 0;            // the ring's next slot
  size_t filled_ = 0;          // slots written, up to the window
  int busyCount_ = 0;
  bool h264_ = false;
  Clock::time_point since_;    // the last switch (or the start)
};

}  // namespace corvane
