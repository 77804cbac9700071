#include "app/clip_sync.h"

#include "app/session_msg.h"

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace corvane {

// ---- ClipboardThread -------------------------------------------------------------------------------

ClipboardThread::ClipboardThread(Factory make, Duration reopenDelay) : make_(std::move(make)), reopenDelay_(reopenDelay) {}

// The clipboard is released by a job so that it is destroyed on the thread that made and used it.
ClipboardThread::~ClipboardThread() {
  // Queued behind every call still waiting; the thread then runs them all and joins.
  thread_.Post([this] { clip_.reset(); });
}

// Suspends the calling coroutine, not its thread, until the job has run. The closure owns the job
// but only borrows this, so the ClipboardThread has to outlive the await.
Task<ClipboardThread::Outcome> ClipboardThread::run(Job job) {
  // The operation is built in a statement of its own (g++ 12 coroutine temporaries: see core/async.h).
  auto op = thread_.Run([this, job = std::move(job)] { return runOne(job); });
  co_return co_await std::move(op);
}

// One Outcome type serves all three calls, so each fills only its own field; text and seq mean
// something only when st holds no error.
Task<Result<uint32_t>> ClipboardThread::Sequence() {
  auto out = co_await run([](Clipboard& c) { return Outcome{Ok(), "", c.SequenceNumber()}; });
  if (!out.st.has_value()) co_return out.st.error();
  co_return out.seq;
}

Task<Result<std::string>> ClipboardThread::GetText() {
  auto out = co_await run([](Clipboard& c) {
    auto r = c.GetText();
    if (!r.has_value()) return Outcome{r.error(), "", 0};
    return Outcome{Ok(), std::move(r).value(), 0};
  });
  if (!out.st.has_value()) co_return out.st.error();
  co_return std::move(out.text);
}

namespace {
// Made outside the coroutine
// (g++ 12 coroutine temporaries: see core/async.h).
std::function<ClipboardThread::Outcome(Clipboard&)> setJob(std::string text) {
  return [t = std::move(text)](Clipboard& c) { return ClipboardThread::Outcome{c.SetText(t), "", 0}; };
}
}  // namespace

Task<Status> ClipboardThread::SetText(std::string text) {
  Job job = setJob(std::move(text));
  auto out = co_await run(std::move(job));
  co_return out.st;
}

ClipboardThread::Outcome ClipboardThread::runOne(const Job& job) {
  if (!clip_) {
    const auto now = Clock::now();
    // With the default delay of 2 s, an open that fails at 10.0 s makes a call at 11.9 s return
    // the saved error without trying, while one at 12.0 s calls the factory again.
    if (nextOpen_ && now < *nextOpen_) return Outcome{lastErr_, "", 0};
    auto made = make_();
    if (!made.has_value()) {
      // Only a change from the previous error is logged, so a clipboard that stays unavailable
      // does not add a line at every attempt.
      if (!(made.error() == lastErr_)) Logf("clipboard unavailable: %s", made.error().text().c_str());
      lastErr_ = made.error();
      nextOpen_ = now + reopenDelay_;
      return Outcome{lastErr_, "", 0};
    }
    clip_ = std::move(made).value();
  }
  Outcome out = job(*clip_);
  // Only kUnavailable means the clipboard object is of no more use; other errors, such as no text
  // being present, keep it open. The failed job is not repeated: its caller gets the error, and a
  // call after the delay reopens.
  if (!out.st.has_value() && out.st.error().is(ErrCode::kUnavailable)) {
    Logf("clipboard lost: %s", out.st.error().text().c_str());
    clip_.reset();
    lastErr_ = out.st.error();
    nextOpen_ = Clock::now() + reopenDelay_;
  }
  return out;
}

// ---- ClipSync -------------------------------------------------------------------------------------

std::string ClipMessage(const std::string& text) {
  sess::Clip m;
  m.text = text;
  // Without the replace handler, dump throws on text that is not valid UTF-8; with it, bad bytes
  // become U+FFFD. The -1 keeps the message on one line.
  return sess::ToJson(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ClipSync::ClipSync(std::shared_ptr<ClipboardThread> clip, SendFn send, Options opts, Executor ex)
    : clip_(std::move(clip)), send_(std::move(send)), opts_(std::move(opts)), mu_(ex) {}

Task<std::shared_ptr<ClipSync>> ClipSync::newClipSync(std::shared_ptr<ClipboardThread> clip, SendFn send,
                                                      Options opts) {
  const Executor ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<ClipSync>(clip, std::move(send), std::move(opts), ex);
  auto seq = co_await clip->Sequence();
  if (seq.has_value()) s->lastSeq_ = *seq;
  s->available_ = seq.has_value();
  if (auto text = co_await clip->GetText(); text.has_value()) s->lastText_ = std::move(text).value();
  co_return s;
}

void ClipSync::setAvailable(bool on) {
  if (on == available_) return;
  available_ = on;
  Logf("clipboard (%s): %s", opts_.side.c_str(), on ? "usable again" : "unavailable");
  if (opts_.onAvailable) opts_.onAvailable(on);
}

Task<void> ClipSync::run(ContextPtr ctx) {
  // Keeps the object alive for as long as this coroutine runs, even if the other owners let go.
  auto self = shared_from_this();
  while (true) {
    if (!(co_await SleepFor(opts_.every, ctx)).has_value()) co_return;
    Status st = co_await poll();
    if (!st.has_value()) {
      // A send that fails after ctx has ended is part of normal shutdown, so it is not logged.
      if (!ctx->Done()) Logf("clipboard (%s): sending stopped: %s", opts_.side.c_str(), st.error().text().c_str());
      co_return;
    }
  }
}

Task<Status> ClipSync::poll() {
  std::string text;
  {
    auto g = co_await mu_.Lock();
    auto seq = co_await clip_->Sequence();
    setAvailable(seq.has_value());
    if (!seq.has_value() || *seq == lastSeq_) co_return Ok();
    lastSeq_ = *seq;
    auto got = co_await clip_->GetText();
    if (!got.has_value()) {
      // Not text, or nothing: no news. Anything else is worth a line: the owner misbehaved.
      if (!got.error().is(ErrCode::kNotFound) && !got.error().is(ErrCode::kUnavailable)) {
        Logf("clipboard (%s): text not read: %s", opts_.side.c_str(), got.error().text().c_str());
      }
      co_return Ok();
    }
    text = std::move(got).value();
    if (text == lastText_) co_return Ok();
    // Text seen while sync is off (or too large to travel) is remembered all the same, so that turning
    // sync on again does not send what was already there; only a later change is.
    lastText_ = text;
    if (text.size() > opts_.limit) {
      Logf("clipboard (%s): text of %zu bytes is over the %zu-byte limit; not sent", opts_.side.c_str(), text.size(),
           opts_.limit);
      co_return Ok();
    }
    if (!enabled.load()) co_return Ok();
  }
  co_return co_await send_(std::move(text));
}

Task<bool> ClipSync::apply(std::string text) {
  if (!enabled.load()) co_return false;
  if (text.size() > opts_.limit) {
    Logf("clipboard (%s): received text of %zu bytes is over the %zu-byte limit; ignored", opts_.side.c_str(),
         text.size(), opts_.limit);
    co_return false;
  }
  auto g = co_await mu_.Lock();
  if (text == lastText_) co_return true;
  Status st = co_await clip_->SetText(text);
  if (!st.has_value()) {
    Logf("clipboard (%s): received text not written: %s", opts_.side.c_str(), st.error().text().c_str());
    co_return false;
  }
  // The sequence number is left as it was: another program may copy between the write and any later
  // look at the number, and taking that number as ours would lose its copy. The next poll sees a
  // change, reads the text and sends it only if it is not the one written here.
  lastText_ = std::move(text);
  co_return true;
}

}  // namespace corvane
