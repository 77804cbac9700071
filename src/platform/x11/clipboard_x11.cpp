// The X11 clipboard: the CLIPBOARD selection, owned and read through hidden windows of a connection
// that belongs to one thread of its own.
//
// The thread runs an event loop. It answers other programs' requests for the text we own at any time
// (TARGETS, TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8, TEXT and STRING; texts larger than one
// part go incrementally, INCR), counts XFixes selection-owner notices as the sequence number, and runs
// the jobs of GetText and SetText one at a time, waiting for other programs with deadlines while it
// keeps handling every event.
//
// Reading uses a window of its own, apart from the owner window. A read that ends early (deadline,
// garbage, a text over the limit, an owner that went away) replaces that window, so that whatever the
// old owner still sends to it cannot mix into the next read.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/common/clipboard_jobs.h"
#include "platform/x11/x11_errors.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace corvane {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Each Latin-1 byte is the code point of the same number, so bytes from 0x80 up need exactly two
// UTF-8 bytes. For 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
std::string latin1ToUtf8(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Characters outside Latin-1 become '?'. The input is valid UTF-8.
std::string utf8ToLatin1(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, which holds only because the input is valid UTF-8.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n == 1) {
      out.push_back(static_cast<char>(c));
    } else if (n == 2 && c <= 0xC3 && i + 1 < s.size()) {
      // Lead bytes up to 0xC3 cover U+0080 to U+00FF, the part of Latin-1 above ASCII. For C3 A9,
      // (3 << 6) | 0x29 gives 0xE9 again.
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
    } else {
      // One '?' stands for a whole character, not for each of its bytes, since i then moves on by
      // n: a three-byte character yields a single '?'.
      out.push_back('?');
    }
    i += n;
  }
  return out;
}

// The text as the clipboard contract hands it out: up to the first zero byte, valid UTF-8.
std::string cleanText(std::string s) {
  // The cut comes before the validity check, so bytes behind the zero cannot cause a repair.
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return IsValidUtf8(s) ? s : RepairUtf8(s);
}

// Rounds up, so that poll does not wake just before the deadline and loop for nothing: 0.2 ms left
// gives 1. A deadline already reached gives 0.
long msLeft(TimePoint until, TimePoint now) {
  if (until <= now) return 0;
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(X11ClipboardOptions opts) : opts_(std::move(opts)) {}

  // The worker polls the pipe, so the descriptors are closed only after it has been joined. This
  // also runs after a failed Start, when there may be no thread and no pipe.
  ~X11Clipboard() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
  }

  // Blocks until the worker has tried to open the display, so that a setup failure reaches the
  // caller here. After a failure threadMain returns by itself, and the join only collects it.
  Status Start() {
    // Non-blocking at both ends: drainWake can read until the pipe is empty, and wake does not
    // stall a caller when it is full. A full pipe already wakes the worker, so the dropped byte
    // does not matter.
    if (::pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) return ErrnoError(errno, "clipboard wake pipe");
    std::promise<Status> opened;
    auto fut = opened.get_future();
    thread_ = std::thread([this, &opened] { threadMain(opened); });
    Status st = fut.get();
    if (!st.has_value()) thread_.join();
    return st;
  }

  // Reads the counter directly without queueing a job, so it returns at once even while the worker
  // waits for another program.
  uint32_t SequenceNumber() override { return seq_.load(); }

  Result<std::string> GetText() override { return jobs_.Get(); }
  Status SetText(std::string_view text) override { return jobs_.Set(text); }

 private:

  // A text handed to another program in parts.
  struct Outgoing {
    // The requestor and the property together identify a transfer, as one window may take several
    // texts through different properties.
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    // Shared, so a transfer under way keeps its text even when ownText_ is replaced or dropped in
    // the meantime.
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    // Renewed with each part, so it limits the requestor's silence and not the length of the whole
    // transfer.
    TimePoint deadline;
  };

  // ---- waking the thread, from any thread ---------------------------------------------------------

  void wake() {
    if (wakeFds_[1] < 0) return;
    char b = 1;
    (void)!::write(wakeFds_[1], &b, 1);
  }

  // Empties the pipe completely, because the bytes are only a signal and not a count of jobs. The
  // main loop then takes jobs from the queue until none is left.
  void drainWake() {
    char buf[64];
    while (::read(wakeFds_[0], buf, sizeof buf) > 0) {
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  // ---- the thread -------------------------------------------------------------------------------

  void threadMain(std::promise<Status>& opened) {
    Status st = open();
    bool ok = st.has_value();
    opened.set_value(std::move(st));
    if (!ok) return;
    auto get = [this]() -> Result<std::string> {
      if (lost_) return Unavailable("X server connection lost");
      return readText();
    };
    auto set = [this](std::string text) -> Status {
      if (lost_) return Unavailable("X server connection lost");
      return setText(std::move(text));
    };
    while (!stopping()) {
      if (jobs_.RunNext(get, set)) continue;
      // Idle: serve events until a job arrives or we are told to stop.
      pump(nullptr, TimePoint::max(), true);
    }
    // Jobs that arrived while stopping, and any later.
    jobs_.Close("clipboard closed");
    close();
  }

  Status open() {
    dpy_ = XOpenDisplay(opts_.display.empty() ? nullptr : opts_.display.c_str());
    if (!dpy_) {
      return Unavailable("cannot open X display " +
                         (opts_.display.empty() ? std::string(getenv("DISPLAY") ? getenv("DISPLAY") : "") : opts_.display));
    }
    x11::KeepProcessOnIOError(dpy_, &lost_);
    trap_ = std::make_unique<x11::XErrorTrap>(dpy_);
    int errBase = 0;
    // The server assigns extension event numbers at run time; handle adds this base to recognise
    // the selection notices.
    if (!XFixesQueryExtension(dpy_, &fixesEvent_, &errBase)) {
      close();
      return Unavailable("the X server lacks the XFIXES extension");
    }
    const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS",        "TIMESTAMP", "INCR",
                           "TEXT",      "text/plain;charset=utf-8", "CORVANE_CLIP", "CORVANE_TIME"};
    // The order must match names above and the assignments below, and the count of 9 must be
    // changed in all places together.
    Atom atoms[9];
    XInternAtoms(dpy_, const_cast<char**>(names), 9, False, atoms);
    clipboard_ = atoms[0];
    utf8_ = atoms[1];
    targets_ = atoms[2];
    timestamp_ = atoms[3];
    incr_ = atoms[4];
    text_ = atoms[5];
    textPlain_ = atoms[6];
    prop_ = atoms[7];
    timeProp_ = atoms[8];
    root_ = DefaultRootWindow(dpy_);
    ownerWin_ = XCreateSimpleWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, 0);
    // Property changes on our own window are how setText learns the server's time.
    XSelectInput(dpy_, ownerWin_, PropertyChangeMask);
    readerWin_ = newReader();
    // Asks for notice of a new CLIPBOARD owner, of the owner window's destruction and of the
    // owner's connection closing. Each of them advances the sequence number in handle.
    XFixesSelectSelectionInput(dpy_, root_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    chunk_ = opts_.chunkBytes;
    // XMaxRequestSize counts 4-byte units, and 256 bytes are left for the request's own header.
    // With 65535 units this gives 262140 - 256 = 261884, just under the fixed cap.
    if (chunk_ == 0) chunk_ = std::min<size_t>(262144, size_t(XMaxRequestSize(dpy_)) * 4 - 256);
    // The requests above are only buffered, so their errors show up no earlier than this round
    // trip.
    if (trap_->Sync() != 0 || lost_) {
      int code = trap_->Code();
      close();
      return Unavailable("cannot set up the clipboard window (X error " + std::to_string(code) + ")");
    }
    return Ok();
  }

  // The trap and the registration of lost_ both refer to the connection, so they go before
  // XCloseDisplay. On a lost connection no further requests are sent, and a second call does
  // nothing because dpy_ is null.
  void close() {
    if (!dpy_) return;
    if (!lost_) {
      XDestroyWindow(dpy_, ownerWin_);
      XDestroyWindow(dpy_, readerWin_);
      XSync(dpy_, False);
    }
    trap_.reset();
    x11::ForgetConnection(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  Window newReader() {
    Window w = XCreateSimpleWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, 0);
    // Without this mask no new-value notices would arrive, and an incremental read would wait
    // until its deadline.
    XSelectInput(dpy_, w, PropertyChangeMask);
    return w;
  }

  // Handles events until done() holds, the deadline passes or the connection is lost; with wakeable,
  // also until a job is queued (done is then null). Returns whether done() held.
  bool pump(const std::function<bool()>& done, TimePoint deadline, bool wakeable = false) {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      // Xlib may already hold events it read from the socket earlier, which poll would not report.
      // The queue is therefore emptied before sleeping; XPending also flushes our buffered
      // requests.
      while (!lost_ && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
        if (done && done()) return true;
      }
      // Catches a condition that already holds without a new event, such as an owner found gone or
      // a lost connection.
      if (done && done()) return true;
      auto now = SteadyClock::now();
      // Done on each round, also while idle, so a program that stops taking its text does not keep
      // a transfer alive.
      expireOutgoing(now);
      if (now >= deadline) return false;
      // Nothing can arrive any more for a waiting job. The idle pump has no condition and stays,
      // waiting only for the wake pipe.
      if (lost_ && done) return false;
      TimePoint until = deadline;
      for (const auto& o : outgoing_) until = std::min(until, o.deadline);
      // With no deadline and no transfers the wait is -1, which means forever. Otherwise poll
      // sleeps at least 1 ms and until the nearest transfer deadline at most.
      long wait = until == TimePoint::max() ? -1 : std::max(1L, msLeft(until, now));
      // poll skips negative descriptors. That silences the socket of a lost connection, and it
      // leaves wake bytes unread during a job, so that they still end the next idle wait.
      pollfd fds[2] = {{lost_ ? -1 : xfd, POLLIN, 0}, {wakeable ? wakeFds_[0] : -1, POLLIN, 0}};
      // A wait cut short by the clamp or by a signal does no harm, because the loop works out the
      // time left again.
      int n = ::poll(fds, 2, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
      if (n > 0 && (fds[1].revents & POLLIN)) {
        drainWake();
        return false;
      }
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
      auto& fe = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (fe.selection != clipboard_) return;
      seq_++;
      // The timestamp separates the notice for the claim being made now from a late one for an
      // earlier claim.
      if (fe.owner == ownerWin_ && fe.selection_timestamp == pendingOwnTime_) ownNotified_ = true;
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.window == ownerWin_ && ev.xselectionclear.selection == clipboard_) {
          // Another program took the selection. Transfers already begun carry on, as each holds
          // its own reference to the text.
          owning_ = false;
          ownText_.reset();
        }
        break;
      case SelectionNotify:
        // Matching the current reader window discards late answers that were sent to a replaced
        // one.
        if (ev.xselection.requestor == readerWin_ && ev.xselection.selection == clipboard_) notify_ = ev.xselection;
        break;
      case PropertyNotify: {
        const auto& pe = ev.xproperty;
        if (pe.window == ownerWin_ && pe.atom == timeProp_) {
          // setText makes this event happen by touching the property; only the server time it
          // carries is of interest.
          serverTime_ = pe.time;
          gotTime_ = true;
        } else if (pe.window == readerWin_ && pe.atom == prop_ && pe.state == PropertyNewValue) {
          newValues_++;
        } else if (pe.state == PropertyDelete) {
          // The requestor deletes the property once it has read it, which asks for the next part.
          // Deletions that match no transfer are ignored there, including those on our own reader
          // window.
          sendNextPart(pe.window, pe.atom);
        }
        break;
      }
      case DestroyNotify: {
        Window w = ev.xdestroywindow.window;
        if (w == readOwner_) ownerGone_ = true;
        // The watch on the window is not taken back here, because the window no longer exists.
        std::erase_if(outgoing_, [&](const Outgoing& o) {
          if (o.requestor != w) return false;
          Logf("clipboard: a program went away after taking %zu of %zu bytes", o.offset, o.data->size());
          return true;
        });
        break;
      }
      default:
        break;
    }
  }

  // ---- owning: answering other programs ---------------------------------------------------------

  void answer(const XSelectionRequestEvent& rq) {
    // The reply starts as a refusal (property None) and is sent in either case, so the requestor
    // is not left waiting. Only a branch that writes the property turns it into a success.
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.property = None;
    reply.time = rq.time;
    const Atom prop = rq.property == None ? rq.target : rq.property;  // obsolete clients name no property
    // A request stamped before we took ownership was meant for the previous owner and is refused.
    // CurrentTime carries no real time and is accepted.
    bool ours = rq.selection == clipboard_ && rq.owner == ownerWin_ && owning_ && ownText_ &&
                (rq.time == CurrentTime || rq.time >= ownTime_);
    trap_->Reset();
    bool incremental = false;
    if (ours) {
      if (rq.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, textPlain_, text_, XA_STRING};
        XChangeProperty(dpy_, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 6);
        reply.property = prop;
      } else if (rq.target == timestamp_) {
        // Xlib takes format 32 data as an array of long, even where a long has 64 bits.
        long t = static_cast<long>(ownTime_);
        XChangeProperty(dpy_, rq.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (rq.target == utf8_ || rq.target == textPlain_ || rq.target == text_ || rq.target == XA_STRING) {
        std::shared_ptr<const std::string> data = ownText_;
        // TEXT leaves the encoding to the owner, so the reply has to name the type actually sent.
        Atom type = rq.target == text_ ? utf8_ : rq.target;
        if (rq.target == XA_STRING) data = std::make_shared<const std::string>(utf8ToLatin1(*ownText_));
        if (data->size() > chunk_) {
          long size = static_cast<long>(data->size());
          // Listening must begin before the INCR property is written; otherwise a quick requestor
          // could delete it unnoticed and the transfer would never start.
          watch(rq.requestor);
          XChangeProperty(dpy_, rq.requestor, prop, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          // No text goes out yet: the first part follows when the requestor deletes the INCR
          // property. With a chunk of 100, a text of 250 bytes goes as 100, 100, 50 and a closing
          // part of 0.
          outgoing_.push_back({rq.requestor, prop, type, data, 0, SteadyClock::now() + opts_.stepTimeout});
          incremental = true;
        } else {
          XChangeProperty(dpy_, rq.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        }
        reply.property = prop;
      }
    }
    // Sent after the property is written, because the requestor reads the property as soon as it
    // gets this event.
    XSendEvent(dpy_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (trap_->Sync() != 0 && incremental) {
      // The requestor's window is gone (or the property could not be written): nothing will follow.
      dropOutgoing(rq.requestor, prop);
    }
  }

  void sendNextPart(Window w, Atom property) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == w && o.property == property; });
    if (it == outgoing_.end()) return;
    // Once all bytes are out this is 0, and the write below stores the empty part that tells the
    // requestor the text is complete.
    size_t n = std::min(chunk_, it->data->size() - it->offset);
    trap_->Reset();
    XChangeProperty(dpy_, w, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->deadline = SteadyClock::now() + opts_.stepTimeout;
    bool failed = trap_->Sync() != 0;
    if (n == 0 || failed) dropOutgoing(w, property);  // the empty part ends the transfer
  }

  void dropOutgoing(Window w, Atom property) {
    // Erased first, since unwatchIfIdle works out the new mask from the transfers that remain.
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == w && o.property == property; });
    unwatchIfIdle(w);
  }

  void expireOutgoing(TimePoint now) {
    // The windows are collected and unwatched only afterwards, because maskFor walks outgoing_,
    // which must not be read while erase_if is rearranging it.
    std::vector<Window> ended;
    std::erase_if(outgoing_, [&](const Outgoing& o) {
      if (o.deadline > now) return false;
      Logf("clipboard: a program stopped taking the text after %zu of %zu bytes", o.offset, o.data->size());
      ended.push_back(o.requestor);
      return true;
    });
    for (Window w : ended) unwatchIfIdle(w);
  }

  // Other programs' windows we listen on: requestors of incremental transfers (property deletions and
  // destruction) and the owner we are reading from (destruction).
  long maskFor(Window w) const {
    // XSelectInput replaces our whole mask on a window, so all current reasons to listen must be
    // combined. One program's window can be both a requestor and the owner being read.
    long mask = 0;
    for (const auto& o : outgoing_) {
      if (o.requestor == w) mask |= PropertyChangeMask | StructureNotifyMask;
    }
    if (w == readOwner_) mask |= StructureNotifyMask;
    return mask;
  }
  // The two masks are added by hand because answer calls this before the transfer is in outgoing_.
  void watch(Window w) { XSelectInput(dpy_, w, maskFor(w) | PropertyChangeMask | StructureNotifyMask); }
  void unwatchIfIdle(Window w) {
    if (lost_) return;
    trap_->Reset();
    XSelectInput(dpy_, w, maskFor(w));
    trap_->Sync();  // the window may be gone already
  }

  // ---- SetText ----------------------------------------------------------------------------------

  Status setText(std::string text) {
    // Ownership is taken with a real server time (as other programs compare request times with it),
    // which the server tells through a property change on our own window.
    gotTime_ = false;
    // Appending zero bytes leaves the property's contents as they are but still produces a
    // PropertyNotify with the server's time.
    XChangeProperty(dpy_, ownerWin_, timeProp_, timeProp_, 8, PropModeAppend, nullptr, 0);
    if (!pump([&] { return gotTime_; }, SteadyClock::now() + opts_.stepTimeout)) {
      return lost_ ? Unavailable("X server connection lost") : DeadlineExceeded("the X server did not answer");
    }
    const Time t = serverTime_;
    // Set before the claim, so that handle can recognise the notice that belongs to it.
    pendingOwnTime_ = t;
    ownNotified_ = false;
    XSetSelectionOwner(dpy_, clipboard_, ownerWin_, t);
    // The server silently ignores a claim older than the last ownership change, so the result has
    // to be asked for.
    if (XGetSelectionOwner(dpy_, clipboard_) != ownerWin_) {
      if (lost_) return Unavailable("X server connection lost");
      return Error(ErrCode::kFailedPrecondition, "could not take the clipboard");
    }
    // The state changes only after the claim is confirmed. Requests that arrive before this point
    // wait in Xlib's queue, because handle runs only from pump.
    owning_ = true;
    ownTime_ = t;
    ownText_ = std::make_shared<const std::string>(std::move(text));
    // Count our own change before returning, so the caller's next look at the sequence number sees it.
    pump([&] { return ownNotified_; }, SteadyClock::now() + opts_.stepTimeout);
    // Ownership is already confirmed, so a notice that does not come in time is not treated as a
    // failure.
    if (lost_) return Unavailable("X server connection lost");
    return Ok();
  }

  // ---- GetText ----------------------------------------------------------------------------------

  Result<std::string> readText() {
    // Our own text is returned directly, with no conversion request to ourselves.
    if (owning_ && ownText_) return checkedSize(*ownText_);
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (lost_) return Unavailable("X server connection lost");
    if (owner == None) return NotFound("the clipboard is empty");
    if (owner == ownerWin_) return NotFound("the clipboard is empty");  // ours, but the text was dropped

    // One end time covers both attempts, so falling back to Latin-1 does not double the limit.
    const TimePoint end = SteadyClock::now() + opts_.readTimeout;
    // Must be set before maskFor, which adds the destruction notice only for this window.
    readOwner_ = owner;
    ownerGone_ = false;
    trap_->Reset();
    XSelectInput(dpy_, owner, maskFor(owner));
    // An error here means the owner's window vanished after we asked for it, so no DestroyNotify
    // would come to say so.
    if (trap_->Sync() != 0) ownerGone_ = true;

    bool fresh = true;  // whether the reader window is still clean afterwards
    Result<std::string> r = ownerGone_ ? Result<std::string>(NotFound("the clipboard is empty"))
                                       : readTarget(utf8_, end, &fresh);
    // Only a clean refusal leads to the second attempt. After a timeout or bad data the reader
    // window may still receive leftovers, which could be taken for the new answer.
    if (!r.has_value() && r.error().is(ErrCode::kNotFound) && fresh && !ownerGone_) {
      r = readTarget(XA_STRING, end, &fresh);  // programs that only offer Latin-1 text
    }
    // Cleared first, so that the owner's window stays watched only if it is also taking a text
    // from us.
    readOwner_ = None;
    if (!lost_) unwatchIfIdle(owner);
    if (!fresh && !lost_) {
      XDestroyWindow(dpy_, readerWin_);
      readerWin_ = newReader();
    }
    if (lost_) return Unavailable("X server connection lost");
    return r;
  }

  // SetText does not check the size, so our own text can be over the read limit as well.
  Result<std::string> checkedSize(const std::string& s) {
    if (s.size() > opts_.maxBytes) return tooLarge(s.size());
    return s;
  }
  Error tooLarge(size_t n) {
    return Error(ErrCode::kResourceExhausted, "clipboard text of " + std::to_string(n) + " bytes is over the " +
                                                  std::to_string(opts_.maxBytes) + "-byte limit");
  }
  Error ownerSilent() {
    return DeadlineExceeded("the clipboard owner did not answer within " +
                            std::to_string(opts_.stepTimeout.count()) + " ms");
  }

  // Waits for the next step of the transfer: a deadline for this step and one for the whole read.
  Status waitStep(const std::function<bool()>& done, TimePoint end) {
    // The earlier deadline wins: with 300 ms left for the whole read, a step allowed 1000 ms gets
    // only 300.
    TimePoint step = std::min(end, SteadyClock::now() + opts_.stepTimeout);
    // The wait also ends when the owner goes away or the connection drops, so done() is asked
    // again to tell success from those.
    if (pump([&] { return done() || ownerGone_ || lost_; }, step) && done()) return Ok();
    if (lost_) return Unavailable("X server connection lost");
    if (ownerGone_) return Error(ErrCode::kDataLoss, "the clipboard owner went away during the transfer");
    if (SteadyClock::now() >= end) {
      return DeadlineExceeded("reading the clipboard took longer than " + std::to_string(opts_.readTimeout.count()) +
                              " ms");
    }
    return ownerSilent();
  }

  // Reads the whole property (and deletes it). *type is its type, bytes its contents (8-bit data).
  Status takeProperty(Atom* type, int* format, std::string* bytes, size_t limit) {
    unsigned char* data = nullptr;
    unsigned long n = 0, after = 0;
    trap_->Reset();
    // The length is in 4-byte units: a limit of 1000 asks for 252 units, or 1008 bytes. The few
    // bytes of slack are caught by the callers' later size checks. The server deletes the property
    // only if nothing is left unread.
    int rc = XGetWindowProperty(dpy_, readerWin_, prop_, 0, static_cast<long>(limit / 4 + 2), True, AnyPropertyType,
                                type, format, &n, &after, &data);
    if (rc != Success || trap_->Code() != 0) {
      if (data) XFree(data);
      if (lost_) return Unavailable("X server connection lost");
      return Error(ErrCode::kDataLoss, "cannot read the clipboard owner's answer");
    }
    // Xlib hands out 32-bit items as longs, so the byte count follows the size in memory and not
    // the one on the wire.
    size_t unit = *format == 32 ? sizeof(long) : *format == 16 ? sizeof(short) : 1;
    if (*type == None) {
      bytes->clear();
    } else {
      bytes->assign(reinterpret_cast<const char*>(data), n * unit);
    }
    if (data) XFree(data);
    // The rest was not fetched, but its size is known and makes the message exact.
    if (after > 0) return tooLarge(bytes->size() + after);
    return Ok();
  }

  Result<std::string> readTarget(Atom target, TimePoint end, bool* fresh) {
    // The old answer and any old property go first, so that neither can pass for the reply to this
    // request.
    notify_.reset();
    XDeleteProperty(dpy_, readerWin_, prop_);
    XConvertSelection(dpy_, clipboard_, target, prop_, readerWin_, CurrentTime);
    // Marks the reader window as used up; readText then replaces it.
    auto failed = [&](Error e) -> Result<std::string> {
      *fresh = false;
      return e;
    };
    if (auto st = waitStep([&] { return notify_.has_value() && notify_->target == target; }, end); !st.has_value()) {
      return failed(st.error());
    }
    // A plain refusal leaves nothing in the window, so fresh stays true and readText may try
    // another target.
    if (notify_->property == None) return NotFound("the clipboard holds no text");

    Atom type = None;
    int format = 0;
    std::string bytes;
    // With INCR this read also deletes the property, which is the owner's signal to send the first
    // part.
    if (auto st = takeProperty(&type, &format, &bytes, opts_.maxBytes); !st.has_value()) return failed(st.error());
    if (type == incr_) {
      if (format != 32) return failed(Error(ErrCode::kDataLoss, "the clipboard owner sent a malformed INCR answer"));
      long hint = 0;  // a lower bound of the size; some owners leave it out
      if (bytes.size() >= sizeof hint) std::memcpy(&hint, bytes.data(), sizeof hint);
      // Gives up on the announced size alone, before any part is transferred.
      if (hint > 0 && static_cast<unsigned long>(hint) > opts_.maxBytes) return failed(tooLarge(static_cast<size_t>(hint)));
      std::string all;
      all.reserve(hint > 0 ? static_cast<size_t>(hint) : 0);
      Atom partType = None;
      for (;;) {
        // Taking the property (deleting it) asked for the next part; it arrives as a new value.
        int seen = newValues_;
        // Events are handled only inside this wait, so a value that arrived since the last take is
        // still queued and moves the counter past seen.
        if (auto st = waitStep([&] { return newValues_ != seen; }, end); !st.has_value()) return failed(st.error());
        std::string part;
        int f = 0;
        // Each part may use only what is left of the limit: with 1000 allowed and 900 held, 100
        // remain.
        if (auto st = takeProperty(&partType, &f, &part, opts_.maxBytes - std::min(all.size(), opts_.maxBytes));
            !st.has_value()) {
          if (st.error().is(ErrCode::kResourceExhausted)) return failed(tooLarge(all.size() + part.size() + 1));
          return failed(st.error());
        }
        if (partType == None) continue;  // the property went away before we read it; wait for the next value
        // A part of zero length marks the end of the transfer.
        if (part.empty()) break;
        if (f != 8) return failed(Error(ErrCode::kDataLoss, "the clipboard owner sent text in " + std::to_string(f) + "-bit units"));
        all += part;
        if (all.size() > opts_.maxBytes) return failed(tooLarge(all.size()));
      }
      return decode(partType, std::move(all), fresh);
    }
    if (type == None) return failed(Error(ErrCode::kDataLoss, "the clipboard owner's answer vanished"));
    if (format != 8) return failed(Error(ErrCode::kDataLoss, "the clipboard owner sent text in " + std::to_string(format) + "-bit units"));
    return decode(type, std::move(bytes), fresh);
  }

  Result<std::string> decode(Atom type, std::string bytes, bool* fresh) {
    if (type == XA_STRING) {
      bytes = latin1ToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } else if (type != utf8_ && type != textPlain_ && type != text_) {
      *fresh = false;
      char* name = XGetAtomName(dpy_, type);
      std::string n = name ? name : "?";
      if (name) XFree(name);
      return Error(ErrCode::kDataLoss, "the clipboard owner sent " + n + " instead of text");
    }
    std::string t = cleanText(std::move(bytes));
    // Checked again because conversion can lengthen the text: 1000 Latin-1 bytes from 0x80 up
    // become 2000 bytes of UTF-8.
    if (t.size() > opts_.maxBytes) return tooLarge(t.size());
    return t;
  }

  // ---- state --------------------------------------------------------------------------------------

  const X11ClipboardOptions opts_;
  std::thread thread_;
  int wakeFds_[2] = {-1, -1};
  std::mutex mu_;
  ClipboardJobs jobs_{[this] { wake(); }};
  bool stop_ = false;
  std::atomic<uint32_t> seq_{1};

  // Used on the thread only.
  ::Display* dpy_ = nullptr;
  // Its address is registered in open, and it is not reset afterwards: the clipboard does not
  // reconnect.
  bool lost_ = false;
  std::unique_ptr<x11::XErrorTrap> trap_;
  int fixesEvent_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, text_ = 0, textPlain_ = 0, prop_ = 0,
       timeProp_ = 0;
  Window root_ = 0, ownerWin_ = 0, readerWin_ = 0;
  size_t chunk_ = 0;
  bool owning_ = false;
  Time ownTime_ = CurrentTime;
  std::shared_ptr<const std::string> ownText_;
  std::vector<Outgoing> outgoing_;
  // SetText's waits.
  bool gotTime_ = false;
  Time serverTime_ = CurrentTime;
  Time pendingOwnTime_ = CurrentTime;
  bool ownNotified_ = false;
  // GetText's waits.
  std::optional<XSelectionEvent> notify_;
  // A counter and not a flag, so that a reader can compare it with the value seen before its wait.
  int newValues_ = 0;
  // None except while readText is waiting for another program.
  Window readOwner_ = None;
  bool ownerGone_ = false;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> NewX11Clipboard(const X11ClipboardOptions& opts) {
  auto cb = std::make_unique<X11Clipboard>(opts);
  // On failure cb is destroyed on return, and its destructor closes the pipe.
  RETURN_IF_ERROR(cb->Start());
  return std::unique_ptr<Clipboard>(std::move(cb));
}

}  // namespace corvane
