// FrameSource: the capture side of the stream loop, one round at a time.
//
// A round paces itself. With a capturer that tells changes, the round after a picture begins as soon
// as the screen changes, on a frame schedule that keeps the rate at the frame rate's ceiling but lets a
// round begin up to PacingSlack early and catches up with a screen that changes before it allows (a
// screen that changes at the frame rate itself is taken as each change comes, not up to an interval
// late); with one that cannot tell, one frame interval after the previous round that took a picture
// began. After a failed round the next comes after the capture retry delay; after a round that found
// nothing changed, as soon as the capturer sees the screen change (at most one frame interval later,
// to read the pointer again). It then captures the selected display, stands the lock picture in while
// the screen is hidden (the guard's state and the picture check, both read after the capture), reads
// the pointer and decides what, if anything, goes out: the changed tiles of the picture (JPEG) or an
// encoded frame (H.264). Rounds with nothing to send or report run back to back inside Next, so a
// static screen never wakes the I/O thread.
//
// Change detection uses the capturer's damage: only tiles a damage rectangle touches are compared, and
// a changed tile is copied into the previous picture in the same pass. Damage is trusted only when the
// capturer vouches for it (Captured::damageKnown) and the previous picture is exactly the capturer's
// previous one; otherwise the whole picture is compared, as it is when the screen is hidden. A forced
// round (first picture, another display, "refresh", a new size) sends the whole picture as strips.
//
// H.264 rounds overlap: while one picture encodes (on the stage's encoder thread), the next round is
// taken and its picture converted, when the screen changes in time (see takeAhead), so that pictures
// follow each other at the encoder's pace rather than that of capture, conversion and encoding in turn.
// The capturer keeps its one picture buffer: a picture is converted before the next capture.
//
// Threads: made, used and destroyed on the stream loop's capture thread, which owns the capturer, the
// H.264 encoder and the previous picture for their whole life. A Round is handed to the I/O thread by
// value and not changed afterwards; its picture (JPEG rounds; H.264 rounds carry none) stays valid
// until the next call of Next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "platform/capture.h"
#include "video/adaptive_codec.h"
#include "video/h264_stage.h"
#include "video/rects.h"
#include "video/stream_loop.h"

namespace corvane {

// How early a round may begin against the frame schedule, for a frame interval; and how much earlier
// a round held back by the schedule moves it, at most (so rounds come at most that much faster than
// the frame rate, and only while the screen changes faster than that).
Duration PacingSlack(Duration interval);
Duration PacingCatchUp(Duration interval);

// The display a session streams: the selected index when it is in the list, the first one otherwise.
const Display& pickDisplay(const std::vector<Display>& ds, int idx);

// What the I/O side tells the source for one round.
struct RoundAsk {
  bool h264 = false;     // the session's codec is H.264 (false after a fall-back to JPEG)
  bool adaptive = false; // the source picks the codec by the adaptive rule (h264 is then ignored)
  uint32_t nextSeq = 1;  // the number the next frame will carry
};

struct Round {
  bool failed = false;  // err says why; nothing else is set
  Error err;
  int displayIndex = 0;
  std::optional<std::string> name;  // the capture name, when it differs from the one last reported
  std::optional<Cursor> cursor;     // the pointer, when it differs from the one last reported
  bool send = false;                // a frame goes out: `rects` of `pic` (JPEG) or `h264Body`
  ImageView pic;
  std::vector<RectT> rects;
  std::vector<uint8_t> h264Body;
  // H.264: what became of this round's picture when it did not go out.
  std::optional<H264Stage::Outcome> h264Trouble;
  Error h264Err;
  int h264FailuresInARow = 0;
  // Adaptive codec: the codec this round's frame switches to ("jpeg" or "h264"); the frame is whole.
  std::optional<std::string> codecSwitch;
  // When the change was seen, the picture captured and (H.264) encoded; for the benchmark's trace.
  Clock::time_point changeSeen, captured, encoded;
  // Inside the source: the picture is still to be encoded as H.264, a key frame when h264Force is set.
  bool h264Pending = false;
  bool h264Force = false;
};

class FrameSource {
 public:
  // p must outlive the source; its capturer is made here.
  explicit FrameSource(const StreamParams& p);
  // Closes the encoder and the capturer.
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Blocks for the next round that has something for the I/O side: a frame, a new name or pointer, an
  // H.264 problem or a failure; or returns an empty round once the session's context is cancelled.
  // Names and pointers in a returned round count as reported.
  Round Next(const RoundAsk& ask);

 private:
  // Rounds until one has something for the I/O side; none once the context is cancelled.
  std::optional<Round> nextRound(const RoundAsk& ask);
  // One round: waits as pacing says, prepares it and sets the next round's pacing.
  std::optional<Round> roundOnce(const RoundAsk& ask);
  Round prepare(const RoundAsk& ask);
  void encodeH264(const RoundAsk& ask, Round& r);
  void takeAhead(const RoundAsk& ask, int qualGen);
  // Whether this round's picture goes out as H.264.
  bool useH264(const RoundAsk& ask) const { return ask.adaptive ? adaptive_.h264() : ask.h264; }
  // Feeds one round's changed fraction to the adaptive rule; true when the codec switches now.
  bool adapt(const RoundAsk& ask, double fraction, Round& r);
  // Sleeps until t, in short slices so that a cancelled session is noticed quickly.
  void waitUntil(Clock::time_point t) const;
  // Waits for the capturer to see a change or until t, in the same slices; true when it saw one.
  bool waitForChange(Clock::time_point t) const;

  const StreamParams& p_;
  std::vector<Display> displays_;  // p_.displays, then each list the session set since
  uint32_t displaysGen_ = 0;
  std::unique_ptr<Capturer> cap_;
  std::unique_ptr<PictureCheck> check_;
  std::unique_ptr<H264Stage> stage_;
  std::vector<uint8_t> prev_;  // pixel bytes of the last picture sent
  bool havePrev_ = false;
  // prev_ is exactly the picture the capturer returned last, so its damage can be trusted.
  bool prevIsLastCapture_ = false;
  int lastDisplay_ = -1;
  std::optional<Image> lock_;  // cached lock picture
  std::string lastName_;       // last name reported
  Cursor lastCursor_{0, 0, "", false};
  std::optional<Clock::time_point> due_;        // the next round begins no sooner
  std::optional<Clock::time_point> lookAgain_;  // the latest next round (then it begins without a change)
  std::optional<Clock::time_point> paced_;      // the last picture's place on the frame schedule
  bool onSchedule_ = false;                     // due_ is the frame schedule's (a picture came last)
  AdaptiveCodec adaptive_;                      // used while the loop asks for the adaptive codec
  // The round taken while the previous picture encoded, for the next Next, and how long the last
  // such round took to prepare (with the conversion).
  std::optional<Round> ahead_;
  Duration aheadTime_{};
};

}  // namespace corvane
