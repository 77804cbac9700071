#include "video/frame_source.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/streamed_display.h"
#include "video/frame_format.h"
#include "video/lock_frame.h"

namespace corvane {

const Display& pickDisplay(const std::vector<Display>& ds, int idx) {
  static const Display kNone{};
  const Display* d = StreamedDisplayOf(ds, idx);
  return d ? *d : kNone;
}

namespace {

// The share of an interval a held-back round moves the frame schedule earlier by, at most.
constexpr int kCatchUpPart = 32;

Duration frameInterval(const StreamSettings& s) {
  const int fps = std::max(1, int(s.maxFPS.load()));
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

}  // namespace

Duration PacingCatchUp(Duration interval) {
  return interval / kCatchUpPart;
}

Duration PacingSlack(Duration interval) {
  return std::min<Duration>(interval / 4, std::chrono::milliseconds(4));
}

FrameSource::FrameSource(const StreamParams& p)
    : p_(p),
      displays_(p.displays),
      cap_(p.newCapturer ? p.newCapturer() : nullptr),
      check_(p.newPictureCheck ? p.newPictureCheck() : nullptr),
      adaptive_(p.adaptiveRule, Clock::now()) {}

FrameSource::~FrameSource() {
  // The encoder first: closing it joins the codec library's threads.
  stage_.reset();
  check_.reset();
  if (cap_) cap_->Close();
  cap_.reset();
}

void FrameSource::waitUntil(Clock::time_point t) const {
  while (Clock::now() < t && !p_.ctx->Done()) {
    std::this_thread::sleep_for(std::min<Duration>(t - Clock::now(), std::chrono::milliseconds(50)));
  }
}

bool FrameSource::waitForChange(Clock::time_point t) const {
  while (!p_.ctx->Done()) {
    const auto now = Clock::now();
    if (now >= t) return false;
    const auto slice = std::min<Clock::time_point>(t, now + std::chrono::milliseconds(50));
    if (!cap_) {
      waitUntil(slice);
    } else if (cap_->WaitForChange(slice)) {
      return true;
    }
  }
  return false;
}

Round FrameSource::Next(const RoundAsk& ask) {
  if (!useH264(ask)) {
    // The session is on JPEG (a fall-back or a switch). A round taken ahead for H.264 never goes out,
    // and the viewer never got the picture it took into the previous one.
    if (ahead_ && ahead_->h264Pending) {
      ahead_.reset();
      havePrev_ = false;
    }
    stage_.reset();
  }
  for (;;) {
    Round r;
    if (ahead_) {
      r = std::move(*ahead_);
      ahead_.reset();
    } else {
      std::optional<Round> got = nextRound(ask);
      if (!got) return Round{};
      r = std::move(*got);
    }
    if (!r.h264Pending) return r;
    encodeH264(ask, r);
    if (r.send || r.h264Trouble || r.name || r.cursor) return r;
    if (p_.ctx->Done()) return Round{};
  }
}

std::optional<Round> FrameSource::nextRound(const RoundAsk& ask) {
  for (;;) {
    std::optional<Round> r = roundOnce(ask);
    if (!r || r->failed || r->send || r->h264Trouble || r->name || r->cursor) return r;
  }
}

std::optional<Round> FrameSource::roundOnce(const RoundAsk& ask) {
  {
    // A change seen while the schedule holds the round back (the screen changes before it allows).
    std::optional<Clock::time_point> heldBack;
    if (due_ && onSchedule_ && waitForChange(*due_) && Clock::now() < *due_) heldBack = Clock::now();
    if (due_) waitUntil(*due_);
    const bool woken = lookAgain_ && waitForChange(*lookAgain_);
    if (p_.ctx->Done()) return std::nullopt;
    const auto start = Clock::now();
    Round r = prepare(ask);
    r.changeSeen = start;
    if (r.failed) {
      due_ = Clock::now() + p_.timings.captureRetry;
      lookAgain_.reset();
      paced_.reset();
      onSchedule_ = false;
      return r;
    }
    const Duration interval = frameInterval(*p_.settings);
    if (r.pic.pixels && cap_ && cap_->TellsChanges()) {
      // A picture was taken (sent, skipped by the encoder or failed), and the capturer tells when the
      // screen changes: the next picture is taken when it does, on a frame schedule. A strict gap of
      // one interval would lock onto a screen that changes at the frame rate itself a little after
      // each change, and drift late by up to an interval whenever one change comes late. The schedule
      // instead lets a round begin up to the slack early and forgets up to the slack of lateness, so
      // rounds follow the changes while their rate stays at the frame rate (two rounds are at least
      // an interval less twice the slack and the catch-up apart). A screen that changes exactly at
      // the frame rate but before the schedule allows would stay that much behind for good, so a
      // round held back moves the schedule earlier by what it waited, at most a 32nd of an interval
      // each time: the schedule catches up with the changes within a few frames, and the rate exceeds
      // the frame rate by at most a 32nd while a screen changes faster than the frame rate.
      const Duration slack = PacingSlack(interval);
      paced_ = paced_ ? std::max(*paced_ + interval, start - slack) : start;
      if (heldBack) *paced_ -= std::min<Duration>(start - *heldBack, interval / kCatchUpPart);
      due_ = *paced_ + interval - slack;
      lookAgain_ = *due_ + interval;  // and then in any case, for the pointer
      onSchedule_ = true;
    } else if (r.pic.pixels) {
      // A capturer that cannot tell: the next picture one frame interval after this round began.
      due_ = start + interval;
      lookAgain_.reset();
      onSchedule_ = false;
    } else {
      // Nothing changed: the next round begins as soon as the screen changes, though not before the
      // last picture's schedule allows it; and after an interval in any case, for the pointer. A round
      // that a change woke and that found nothing (damage elsewhere on the screen) keeps the next one
      // a moment away, so that damage outside the display does not make rounds run back to back.
      const Duration quiet = woken ? std::min<Duration>(interval / 4, std::chrono::milliseconds(4)) : Duration::zero();
      due_ = std::max(due_.value_or(start), start + quiet);
      lookAgain_ = start + interval;
      onSchedule_ = false;
    }
    lastDisplay_ = r.displayIndex;
    if (r.name) lastName_ = *r.name;
    if (r.cursor) lastCursor_ = *r.cursor;
    return r;
  }
}

Round FrameSource::prepare(const RoundAsk& ask) {
  StreamSettings& s = *p_.settings;
  Round r;
  // The request for a full picture is taken first, and the display and hidden state right after it,
  // before the capture: a change of either stores the new state first and then asks for a full
  // picture, so a round that takes the request also sees the new state (and never spends it on a
  // whole picture of the old one). A round that fails hands the request on. The hidden state is read
  // again after the capture, and the picture check asked then: whatever was in front when the picture
  // was taken is known by then, so no picture of a window that must be hidden goes out, however late
  // the guard's tick comes.
  const bool forced = s.forceKey.exchange(false);
  auto failed = [&](Error e) {
    if (forced) s.forceKey.store(true);
    r.failed = true;
    r.err = std::move(e);
    return r;
  };
  if (s.TakeDisplays(&displaysGen_, &displays_)) lastDisplay_ = -1;  // monitors changed: a whole new picture
  const Display& d = pickDisplay(displays_, s.display.load());
  const bool hiddenBefore = s.hidden.load();
  r.displayIndex = d.index;
  if (!cap_) return failed(Unavailable("no capturer"));
  Result<Captured> got = cap_->Capture(d);
  if (!got.has_value()) return failed(got.error());
  r.captured = Clock::now();
  // Hidden when it was so before the capture or is so now.
  bool hidden = hiddenBefore || s.hidden.load();
  if (check_ && check_->HideNow()) hidden = true;
  // From here on the capturer's previous picture is this one, whatever becomes of it.
  const bool trustDamage = prevIsLastCapture_ && !hidden;
  prevIsLastCapture_ = false;
  ImageView pic = got->image;
  if (hidden) {
    if (!lock_ || lock_->width != pic.width || lock_->height != pic.height) lock_ = lockFrame(pic.width, pic.height);
    pic = lock_->view();
  }
  if (pic.width > kMaxPictureSide || pic.height > kMaxPictureSide) return failed(InvalidArgument("picture too large"));
  if (std::string name = cap_->Name(); name != lastName_) r.name = std::move(name);
  if (Cursor c = cap_->CursorState(d); !(c == lastCursor_)) r.cursor = std::move(c);

  // Forced rounds are whole pictures for other reasons and say nothing about how the screen moves,
  // so only the others feed the adaptive rule. A switch sends the whole picture: the viewer's H.264
  // picture is lossy everywhere, so on a switch to JPEG every tile may differ from what it shows; on
  // a switch to H.264 the frame is a key frame.
  bool force = forced || d.index != lastDisplay_;
  const bool sameSize = havePrev_ && prev_.size() == pic.size();
  if (!force && sameSize && trustDamage && got->unchanged) {
    prevIsLastCapture_ = true;
    if (!adapt(ask, 0, r)) return r;  // nothing to send
    force = true;
  }
  if (!force && sameSize) {
    // Damage the capturer vouches for limits the comparison; without it every tile is compared.
    const RectT whole{0, 0, pic.width, pic.height};
    std::span<const RectT> damage(&whole, 1);
    if (trustDamage && got->damageKnown) damage = got->damage;
    diffRectsAndTake(prev_, pic, damage, r.rects);
    prevIsLastCapture_ = !hidden;
    if (adapt(ask, ChangedFraction(r.rects, pic.width, pic.height), r)) {
      force = true;  // prev_ now equals pic; the frame is the whole of it
      stripRects(pic.width, pic.height, r.rects);
    } else if (r.rects.empty()) {
      return r;  // nothing to send
    }
  } else {
    stripRects(pic.width, pic.height, r.rects);
    // The copy is taken before the frame goes out; a failed send ends the loop, so no later round
    // compares against a picture the viewer never got.
    prev_.resize(pic.size());
    std::memcpy(prev_.data(), pic.pixels, pic.size());
    havePrev_ = true;
    prevIsLastCapture_ = !hidden;
  }
  r.pic = pic;
  r.send = true;
  if (useH264(ask)) {
    r.rects.clear();
    r.h264Pending = true;
    r.h264Force = force;
  }
  return r;
}

bool FrameSource::adapt(const RoundAsk& ask, double fraction, Round& r) {
  if (!ask.adaptive || !adaptive_.Observe(fraction, Clock::now())) return false;
  r.codecSwitch = adaptive_.h264() ? "h264" : "jpeg";
  return true;
}

// Encodes the round's picture as the next H.264 frame, and meanwhile takes the next round ahead. A
// picture the encoder skipped counts as sent (nothing goes out); after a failed one the previous
// picture no longer stands for what the viewer has, and the next round (which the I/O side forces)
// starts afresh (a round already taken ahead goes to a new encoder, whose first frame is a key frame).
void FrameSource::encodeH264(const RoundAsk& ask, Round& r) {
  const StreamSettings& s = *p_.settings;
  if (!stage_) stage_ = std::make_unique<H264Stage>(p_.newH264Encoder);
  r.h264Pending = false;
  const int gen = s.qualGen.load();
  auto out = stage_->Begin(r.pic, ask.nextSeq, r.h264Force, s.quality.load(), std::max(1, int(s.maxFPS.load())), gen,
                           &r.h264Err);
  // The picture is converted; the capturer may overwrite it from here on.
  r.pic = ImageView{};
  if (out == H264Stage::Outcome::kSent) {
    if (p_.overlapEncode) takeAhead(ask, gen);
    out = stage_->Finish(&r.h264Err);
  }
  if (out == H264Stage::Outcome::kNoEncoder || out == H264Stage::Outcome::kEncodeFailed) {
    r.send = false;
    r.h264Trouble = out;
    r.h264FailuresInARow = stage_->failuresInARow();
    havePrev_ = false;
    prevIsLastCapture_ = false;
    return;
  }
  r.encoded = Clock::now();
  r.send = out == H264Stage::Outcome::kSent;
  if (r.send) r.h264Body = stage_->body();
}

// While a picture encodes, the next round is taken once the screen changes and the frame schedule
// allows it, as long as the encoding goes on. It begins no sooner than it must to be ready when the
// encoding is expected to end (from the last encoding's and the last such round's times), so that
// its picture is as fresh as it can be when the encoder takes it. An H.264 round's picture is
// converted right away, into the encoder's other input.
void FrameSource::takeAhead(const RoundAsk& ask, int qualGen) {
  if (!cap_) return;
  auto at = stage_->expectedEnd() - aheadTime_ - std::chrono::milliseconds(1);
  if (due_) at = std::max(at, *due_);
  // Waits in short slices for t or, when `change`, for the capturer to see a change; false once the
  // encoding has ended (or the session is cancelled) first.
  auto whileEncoding = [&](Clock::time_point t, bool change) {
    for (;;) {
      if (p_.ctx->Done() || stage_->finished()) return false;
      const auto now = Clock::now();
      if (!change && now >= t) return true;
      const auto slice = now + std::chrono::milliseconds(2);
      if (change) {
        if (cap_->WaitForChange(slice)) return true;
      } else {
        std::this_thread::sleep_until(std::min(t, slice));
      }
    }
  };
  if (!whileEncoding(at, false)) return;
  // A capturer that cannot tell changes is on its own schedule, which due_ has allowed.
  if (cap_->TellsChanges() && !whileEncoding(at, true)) return;
  const auto start = Clock::now();
  std::optional<Round> r = roundOnce(ask);
  if (!r) return;
  if (r->h264Pending) stage_->TakeAhead(r->pic, qualGen);
  aheadTime_ = Clock::now() - start;
  if (r->failed || r->send || r->name || r->cursor) ahead_ = std::move(*r);
}

}  // namespace corvane
