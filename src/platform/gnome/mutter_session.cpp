// The compositor's remote-desktop and screen-cast sessions over sd-bus, with PipeWire for the pictures.
#include "platform/gnome/mutter_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/gnome/pipewire_capture.h"

namespace corvane::gnome {
namespace {

constexpr const char kRdName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr const char kRdPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char kRdSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char kScName[] = "org.gnome.Mutter.ScreenCast";
constexpr const char kScPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr const char kScSession[] = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char kScStream[] = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char kDcName[] = "org.gnome.Mutter.DisplayConfig";
constexpr const char kDcPath[] = "/org/gnome/Mutter/DisplayConfig";

constexpr uint64_t kCallTimeoutUsec = 2'000'000;
constexpr auto kStartDeadline = std::chrono::seconds(5);
constexpr auto kPointerUpDeadline = std::chrono::seconds(3);

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(const char* what, int rc) const {
    std::string s = what;
    s += ": ";
    s += e.message ? e.message : (e.name ? e.name : std::strerror(-rc));
    return s;
  }
};

struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

struct BusPtr {
  sd_bus* b = nullptr;
  ~BusPtr() { sd_bus_flush_close_unref(b); }
};

Result<sd_bus*> openUserBus() {
  sd_bus* b = nullptr;
  int rc = sd_bus_open_user(&b);
  if (rc < 0) return Error(ErrCode::kUnavailable, std::string("session bus: ") + std::strerror(-rc), -rc);
  return b;
}

// Skips the rest of the current container's entries.
int skipRest(sd_bus_message* m) {
  for (;;) {
    int rc = sd_bus_message_at_end(m, 0);
    if (rc != 0) return rc;
    rc = sd_bus_message_skip(m, nullptr);
    if (rc < 0) return rc;
  }
}

// Reads GetCurrentState: the current mode size of every monitor, then the logical monitors' places.
std::vector<Monitor> readMonitorsOn(sd_bus* bus) {
  BusError err;
  Msg reply;
  int rc = sd_bus_call_method(bus, kDcName, kDcPath, kDcName, "GetCurrentState", &err.e, &reply.m, "");
  if (rc < 0) return {};
  sd_bus_message* m = reply.m;
  uint32_t serial = 0;
  if (sd_bus_message_read(m, "u", &serial) < 0) return {};
  std::map<std::string, std::pair<int, int>> modeSize;  // connector -> current mode
  if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0) return {};
  while ((rc = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    const char *conn = nullptr, *vendor = nullptr, *product = nullptr, *ser = nullptr;
    if (sd_bus_message_read(m, "(ssss)", &conn, &vendor, &product, &ser) < 0) return {};
    std::string connector = conn ? conn : "";
    if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0) return {};
    while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
      const char* id = nullptr;
      int32_t w = 0, h = 0;
      double refresh = 0, scale = 0;
      if (sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &scale) < 0) return {};
      if (sd_bus_message_skip(m, "ad") < 0) return {};
      bool current = false;
      if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return {};
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return {};
        if (key && std::string_view(key) == "is-current") {
          int b = 0;
          if (sd_bus_message_read(m, "v", "b", &b) < 0) return {};
          current = b != 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
          return {};
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);  // a{sv}
      sd_bus_message_exit_container(m);  // mode
      if (current) modeSize[connector] = {w, h};
    }
    sd_bus_message_exit_container(m);  // modes
    if (sd_bus_message_skip(m, "a{sv}") < 0) return {};
    sd_bus_message_exit_container(m);  // monitor
  }
  if (rc < 0) return {};
  sd_bus_message_exit_container(m);

  std::vector<Monitor> out;
  if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return {};
  while ((rc = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
    int32_t x = 0, y = 0;
    double scale = 1;
    uint32_t transform = 0;
    int primary = 0;
    if (sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary) < 0) return {};
    if (sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) return {};
    bool first = true;
    while (sd_bus_message_enter_container(m, 'r', "ssss") > 0) {
      const char *conn = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;
      if (sd_bus_message_read(m, "ssss", &conn, &a, &b, &c) < 0) return {};
      sd_bus_message_exit_container(m);
      // A logical monitor mirrored on several outputs is one display: its first monitor is captured.
      if (!first || !conn) continue;
      first = false;
      auto it = modeSize.find(conn);
      if (it == modeSize.end()) continue;
      Monitor mon;
      mon.connector = conn;
      mon.x = x;
      mon.y = y;
      // Rotated by a quarter turn (transforms 1, 3 and their flipped forms 5, 7): width and height swap.
      const bool quarter = transform % 2 == 1;
      mon.w = quarter ? it->second.second : it->second.first;
      mon.h = quarter ? it->second.first : it->second.second;
      mon.primary = primary != 0;
      out.push_back(mon);
    }
    sd_bus_message_exit_container(m);
    if (skipRest(m) < 0) return {};
    sd_bus_message_exit_container(m);
  }
  return out;
}

class Session;
std::mutex gMu;
std::weak_ptr<MutterSession> gSession;

struct StreamEntry {
  Monitor mon;
  std::string path;  // the screen-cast stream's object path
  uint32_t node = 0;
  bool nodeKnown = false;
  sd_bus_slot* slot = nullptr;
  std::unique_ptr<PipeWireStream> pw;
};

class Session : public MutterSession, public std::enable_shared_from_this<Session> {
 public:
  ~Session() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    for (auto& s : streams_) s.pw.reset();
    pipewire_.reset();
    std::lock_guard<std::mutex> lk(busMu_);
    if (bus_.b && !rdPath_.empty() && alive_) {
      BusError err;
      sd_bus_call_method(bus_.b, kRdName, rdPath_.c_str(), kRdSession, "Stop", &err.e, nullptr, "");
    }
    for (auto& s : streams_) sd_bus_slot_unref(s.slot);
    sd_bus_slot_unref(closedSlot_);
    sd_bus_slot_unref(ownerSlot_);
    sd_bus_slot_unref(transferSlot_);
    if (wake_ >= 0) ::close(wake_);
  }

  Status Start() {
    ASSIGN_OR_RETURN(bus_.b, openUserBus());
    sd_bus_set_method_call_timeout(bus_.b, kCallTimeoutUsec);
    monitors_ = readMonitorsOn(bus_.b);
    if (monitors_.empty()) return Unavailable("the compositor reports no monitor (org.gnome.Mutter.DisplayConfig)");

    {
      BusError err;
      Msg reply;
      int rc = sd_bus_call_method(bus_.b, kRdName, kRdPath, kRdName, "CreateSession", &err.e, &reply.m, "");
      if (rc < 0) return Error(ErrCode::kUnavailable, err.text("remote-desktop session", rc), -rc);
      const char* path = nullptr;
      if (sd_bus_message_read(reply.m, "o", &path) < 0 || !path) return Unavailable("remote-desktop session: bad reply");
      rdPath_ = path;
    }
    sd_bus_match_signal(bus_.b, &closedSlot_, kRdName, rdPath_.c_str(), kRdSession, "Closed", &Session::onClosed, this);
    std::string sessionId;
    {
      BusError err;
      char* id = nullptr;
      int rc = sd_bus_get_property_string(bus_.b, kRdName, rdPath_.c_str(), kRdSession, "SessionId", &err.e, &id);
      if (rc < 0 || !id) return Error(ErrCode::kUnavailable, err.text("remote-desktop session id", rc), -rc);
      sessionId = id;
      std::free(id);
    }
    std::string scPath;
    {
      BusError err;
      Msg reply;
      int rc = sd_bus_call_method(bus_.b, kScName, kScPath, kScName, "CreateSession", &err.e, &reply.m, "a{sv}", 1,
                                  "remote-desktop-session-id", "s", sessionId.c_str());
      if (rc < 0) return Error(ErrCode::kUnavailable, err.text("screen-cast session", rc), -rc);
      const char* path = nullptr;
      if (sd_bus_message_read(reply.m, "o", &path) < 0 || !path) return Unavailable("screen-cast session: bad reply");
      scPath = path;
    }
    streams_.resize(monitors_.size());
    for (size_t i = 0; i < monitors_.size(); i++) {
      StreamEntry& s = streams_[i];
      s.mon = monitors_[i];
      BusError err;
      Msg reply;
      // cursor-mode 2: the pointer travels as metadata beside the picture, never drawn into it.
      int rc = sd_bus_call_method(bus_.b, kScName, scPath.c_str(), kScSession, "RecordMonitor", &err.e, &reply.m, "sa{sv}",
                                  s.mon.connector.c_str(), 1, "cursor-mode", "u", 2u);
      if (rc < 0) return Error(ErrCode::kUnavailable, err.text("screen-cast stream", rc), -rc);
      const char* path = nullptr;
      if (sd_bus_message_read(reply.m, "o", &path) < 0 || !path) return Unavailable("screen-cast stream: bad reply");
      s.path = path;
      sd_bus_match_signal(bus_.b, &s.slot, kScName, s.path.c_str(), kScStream, "PipeWireStreamAdded", &Session::onStreamAdded,
                          &s);
    }
    {
      BusError err;
      int rc = sd_bus_call_method(bus_.b, kRdName, rdPath_.c_str(), kRdSession, "Start", &err.e, nullptr, "");
      if (rc < 0) return Error(ErrCode::kUnavailable, err.text("remote-desktop start", rc), -rc);
    }
    alive_ = true;
    // The PipeWire node of every stream is announced by a signal shortly after the start.
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    auto allKnown = [&] {
      for (auto& s : streams_)
        if (!s.nodeKnown) return false;
      return true;
    };
    while (!allKnown()) {
      int rc = sd_bus_process(bus_.b, nullptr);
      if (rc < 0) return Error(ErrCode::kUnavailable, "session bus lost during the screen-cast start", -rc);
      if (rc > 0) continue;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return DeadlineExceeded("screen-cast: no PipeWire stream announced");
      sd_bus_wait(bus_.b, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    ASSIGN_OR_RETURN(pipewire_, PipeWireCapture::Connect());
    for (auto& s : streams_) {
      ASSIGN_OR_RETURN(s.pw, pipewire_->Open(s.node));
    }
    Logf("gnome: remote-desktop session with %zu screen-cast stream(s)", streams_.size());
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return ErrnoError(errno, "eventfd");
    thread_ = std::thread([this] { busLoop(); });
    // The seat has no pointer and no keyboard until the first event of each kind, and events that come
    // while the compositor is still adding the device are lost or misplaced. A Shift tap brings up the
    // keyboard; then motions one pixel beside the pointer (where the stream's cursor metadata shows it,
    // else the first monitor's centre) bring up the pointer, until the metadata shows it there, and
    // one more puts it back: the local user's pointer stays where it was. The compositor adds both
    // devices in turn, so by then the keyboard is up as well; a second Shift tap makes sure of it.
    const auto started = std::chrono::steady_clock::now();
    (void)Keysym(0xffe1 /* Shift_L */, true);
    (void)Keysym(0xffe1, false);
    const Monitor& m0 = monitors_.front();
    PipeWireStream& s0 = *streams_.front().pw;
    const Cursor was = s0.WaitPointer(500);
    const bool onIt = was.visible && was.x >= 0 && was.y >= 0 && was.x < m0.w && was.y < m0.h;
    const int bx = onIt ? was.x : m0.w / 2, by = onIt ? was.y : m0.h / 2;
    const int tx = bx + 1 < m0.w ? bx + 1 : bx - 1;
    const auto pointerDeadline = std::chrono::steady_clock::now() + kPointerUpDeadline;
    bool pointerUp = false;
    while (!pointerUp && std::chrono::steady_clock::now() < pointerDeadline) {
      (void)PointerMotion(m0.x + tx, m0.y + by);
      pointerUp = s0.WaitPointerAt(tx, by, 100);
    }
    if (!pointerUp) Logf("gnome: the compositor's pointer did not come up; the first pointer events may be lost");
    (void)PointerMotion(m0.x + bx, m0.y + by);
    (void)Keysym(0xffe1, true);
    (void)Keysym(0xffe1, false);
    Logf("gnome: input devices up after %d ms",
         int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    return Ok();
  }

  bool Alive() const override { return alive_.load(); }
  const std::vector<Monitor>& Monitors() const override { return monitors_; }

  Result<StreamFrame> Take(int x, int y, int waitMs) override {
    StreamEntry* s = streamAt(x, y);
    if (!s) return NotFound("no screen-cast stream for this display");
    if (!alive_) return Unavailable("the compositor closed the remote-desktop session");
    ASSIGN_OR_RETURN(auto t, s->pw->Take(waitMs));
    return StreamFrame{t.image, t.fresh};
  }

  Cursor PointerOn(int x, int y) override {
    StreamEntry* s = streamAt(x, y);
    if (!s) return Cursor{0, 0, "default", false};
    Cursor c = s->pw->Pointer();
    // The pointer of the stream is the pointer on that monitor; elsewhere its place is unknown here.
    return c;
  }

  Status PointerMotion(int x, int y) override {
    const StreamEntry* s = streamContaining(x, y);
    if (!s) return Ok();  // outside every monitor: nothing to move to
    return call("pointer motion", "NotifyPointerMotionAbsolute", "sdd", s->path.c_str(), double(x - s->mon.x),
                double(y - s->mon.y));
  }
  Status PointerButton(int evdevButton, bool down) override {
    return call("pointer button", "NotifyPointerButton", "ib", int32_t(evdevButton), int(down));
  }
  Status PointerAxisDiscrete(int axis, int steps) override {
    return call("pointer wheel", "NotifyPointerAxisDiscrete", "ui", uint32_t(axis), int32_t(steps));
  }
  Status Keysym(uint32_t keysym, bool down) override {
    return call("key", "NotifyKeyboardKeysym", "ub", keysym, int(down));
  }

  Status EnableClipboard() override {
    if (!alive_) return Unavailable("the compositor closed the remote-desktop session");
    std::lock_guard<std::mutex> lk(busMu_);
    if (clipEnabled_) return Ok();
    sd_bus_match_signal(bus_.b, &ownerSlot_, kRdName, rdPath_.c_str(), kRdSession, "SelectionOwnerChanged",
                        &Session::onOwnerChanged, this);
    sd_bus_match_signal(bus_.b, &transferSlot_, kRdName, rdPath_.c_str(), kRdSession, "SelectionTransfer",
                        &Session::onTransfer, this);
    BusError err;
    int rc = sd_bus_call_method(bus_.b, kRdName, rdPath_.c_str(), kRdSession, "EnableClipboard", &err.e, nullptr,
                                "a{sv}", 0);
    if (rc < 0) return Error(ErrCode::kUnavailable, err.text("clipboard", rc), -rc);
    clipEnabled_ = true;
    return Ok();
  }

  uint32_t ClipboardSequence() override {
    std::lock_guard<std::mutex> lk(clipMu_);
    return clipSeq_;
  }

  Result<std::string> ReadClipboard(size_t maxBytes, int stepTimeoutMs, int readTimeoutMs) override {
    std::string mime;
    {
      std::lock_guard<std::mutex> lk(clipMu_);
      if (weOwn_) return ownText_;
      mime = textMimeOf(offered_);
    }
    if (mime.empty()) return NotFound("the clipboard holds no text");
    if (!alive_) return Unavailable("the compositor closed the remote-desktop session");
    int fd = -1;
    {
      std::lock_guard<std::mutex> lk(busMu_);
      BusError err;
      Msg reply;
      int rc = sd_bus_call_method(bus_.b, kRdName, rdPath_.c_str(), kRdSession, "SelectionRead", &err.e, &reply.m, "s",
                                  mime.c_str());
      if (rc < 0) return Error(ErrCode::kNotFound, err.text("clipboard read", rc), -rc);
      int got = -1;
      if (sd_bus_message_read(reply.m, "h", &got) < 0 || got < 0) return Error(ErrCode::kDataLoss, "clipboard read: bad reply");
      fd = ::fcntl(got, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return ErrnoError(errno, "clipboard read");
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
    char buf[65536];
    Status st = Ok();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        st = DeadlineExceeded("clipboard read: the owner did not finish in time");
        break;
      }
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, int(std::min<long long>(left.count(), stepTimeoutMs)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        st = DeadlineExceeded("clipboard read: the owner did not answer in time");
        break;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        st = Error(ErrCode::kDataLoss, "clipboard read failed", errno);
        break;
      }
      if (r == 0) break;
      out.append(buf, size_t(r));
      if (out.size() > maxBytes) {
        st = Error(ErrCode::kResourceExhausted, "the clipboard text is too large");
        break;
      }
    }
    ::close(fd);
    if (!st.has_value()) return st.error();
    if (size_t z = out.find('\0'); z != std::string::npos) out.resize(z);
    return RepairUtf8(out);
  }

  Status WriteClipboard(std::string text) override {
    {
      std::lock_guard<std::mutex> lk(clipMu_);
      ownText_ = std::move(text);
      weOwn_ = true;
      clipSeq_++;
    }
    if (!alive_) return Unavailable("the compositor closed the remote-desktop session");
    std::lock_guard<std::mutex> lk(busMu_);
    Msg m;
    int rc = sd_bus_message_new_method_call(bus_.b, &m.m, kRdName, rdPath_.c_str(), kRdSession, "SetSelection");
    if (rc >= 0) rc = sd_bus_message_open_container(m.m, 'a', "{sv}");
    if (rc >= 0) rc = sd_bus_message_open_container(m.m, 'e', "sv");
    if (rc >= 0) rc = sd_bus_message_append(m.m, "s", "mime-types");
    if (rc >= 0) rc = sd_bus_message_open_container(m.m, 'v', "as");
    if (rc >= 0) {
      rc = sd_bus_message_append(m.m, "as", 5, "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT");
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m.m);
    if (rc >= 0) rc = sd_bus_message_close_container(m.m);
    if (rc >= 0) rc = sd_bus_message_close_container(m.m);
    if (rc < 0) return Error(ErrCode::kInternal, "clipboard: cannot build the request", -rc);
    BusError err;
    rc = sd_bus_call(bus_.b, m.m, kCallTimeoutUsec, &err.e, nullptr);
    if (rc < 0) return Error(ErrCode::kUnavailable, err.text("clipboard write", rc), -rc);
    return Ok();
  }

 private:
  // The text type to ask for among the offered ones, empty when none is text.
  static std::string textMimeOf(const std::vector<std::string>& offered) {
    for (const char* want : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"}) {
      for (const auto& m : offered)
        if (m == want) return m;
    }
    return "";
  }

  // SelectionOwnerChanged(a{sv}): "mime-types" ((as) from mutter 43), "session-is-owner" (b).
  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<Session*>(self);
    std::vector<std::string> types;
    bool ours = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) return 0;
      std::string_view k = key ? key : "";
      if (k == "mime-types") {
        // The list comes as "as" or wrapped in a structure, "(as)".
        const char* inner = nullptr;
        if (sd_bus_message_peek_type(m, nullptr, &inner) < 0 || !inner) return 0;
        const bool wrapped = std::string_view(inner) == "(as)";
        if (sd_bus_message_enter_container(m, 'v', inner) < 0) return 0;
        if (wrapped && sd_bus_message_enter_container(m, 'r', "as") < 0) return 0;
        if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
        const char* t = nullptr;
        while (sd_bus_message_read(m, "s", &t) > 0) types.emplace_back(t ? t : "");
        sd_bus_message_exit_container(m);
        if (wrapped) sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
      } else if (k == "session-is-owner") {
        int b = 0;
        if (sd_bus_message_read(m, "v", "b", &b) < 0) return 0;
        ours = b != 0;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      sd_bus_message_exit_container(m);
    }
    std::lock_guard<std::mutex> lk(s->clipMu_);
    if (ours) return 0;  // our own SetSelection, already counted
    s->weOwn_ = false;
    s->ownText_.clear();
    s->offered_ = std::move(types);
    s->clipSeq_++;
    return 0;
  }

  // SelectionTransfer(s mime, u serial): another program pastes what we own. Runs on the bus thread
  // with the bus held; the text goes through the pipe SelectionWrite gives, with a deadline.
  static int onTransfer(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<Session*>(self);
    const char* mime = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
    std::string text;
    {
      std::lock_guard<std::mutex> lk(s->clipMu_);
      text = s->weOwn_ ? s->ownText_ : std::string();
    }
    BusError err;
    Msg reply;
    bool done = false;
    if (sd_bus_call_method(s->bus_.b, kRdName, s->rdPath_.c_str(), kRdSession, "SelectionWrite", &err.e, &reply.m, "u",
                           serial) >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply.m, "h", &fd) >= 0 && fd >= 0) done = writeAll(fd, text);
    }
    BusError err2;
    sd_bus_call_method(s->bus_.b, kRdName, s->rdPath_.c_str(), kRdSession, "SelectionWriteDone", &err2.e, nullptr, "ub",
                       serial, int(done));
    return 0;
  }

  // Writes text to fd (owned by the message: not closed here, a duplicate is) within 2 s a part.
  static bool writeAll(int msgFd, const std::string& text) {
    int fd = ::fcntl(msgFd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return false;
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, 2000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      off += size_t(w);
    }
    ::close(fd);
    return ok;
  }

  template <typename... A>
  Status call(const char* what, const char* method, const char* types, A... args) {
    if (!alive_) return Unavailable("the compositor closed the remote-desktop session");
    std::lock_guard<std::mutex> lk(busMu_);
    BusError err;
    int rc = sd_bus_call_method(bus_.b, kRdName, rdPath_.c_str(), kRdSession, method, &err.e, nullptr, types, args...);
    if (rc < 0) return Error(ErrCode::kUnavailable, err.text(what, rc), -rc);
    return Ok();
  }

  StreamEntry* streamAt(int x, int y) {
    for (auto& s : streams_)
      if (s.mon.x == x && s.mon.y == y) return &s;
    return nullptr;
  }
  const StreamEntry* streamContaining(int x, int y) const {
    for (auto& s : streams_)
      if (x >= s.mon.x && y >= s.mon.y && x < s.mon.x + s.mon.w && y < s.mon.y + s.mon.h) return &s;
    return nullptr;
  }

  // Dispatches the compositor's signals (Closed) until the session goes.
  void busLoop() {
    for (;;) {
      pollfd fds[2];
      int timeoutMs = -1;
      {
        std::lock_guard<std::mutex> lk(busMu_);
        while (sd_bus_process(bus_.b, nullptr) > 0) {
        }
        fds[0] = {sd_bus_get_fd(bus_.b), short(sd_bus_get_events(bus_.b)), 0};
        uint64_t usec = 0;
        if (sd_bus_get_timeout(bus_.b, &usec) >= 0 && usec != UINT64_MAX) timeoutMs = 100;
      }
      fds[1] = {wake_, POLLIN, 0};
      int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        alive_ = false;
        return;
      }
    }
  }

  static int onClosed(sd_bus_message*, void* self, sd_bus_error*) {
    auto* s = static_cast<Session*>(self);
    if (s->alive_.exchange(false)) Logf("gnome: the compositor closed the remote-desktop session");
    return 0;
  }
  static int onStreamAdded(sd_bus_message* m, void* entry, sd_bus_error*) {
    auto* s = static_cast<StreamEntry*>(entry);
    uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) >= 0) {
      s->node = node;
      s->nodeKnown = true;
    }
    return 0;
  }

  std::mutex busMu_;  // the sd-bus connection is used by one thread at a time
  BusPtr bus_;
  std::string rdPath_;
  sd_bus_slot* closedSlot_ = nullptr;
  std::vector<Monitor> monitors_;
  std::vector<StreamEntry> streams_;
  std::unique_ptr<PipeWireCapture> pipewire_;
  std::atomic<bool> alive_{false};
  bool clipEnabled_ = false;  // under busMu_
  sd_bus_slot* ownerSlot_ = nullptr;
  sd_bus_slot* transferSlot_ = nullptr;
  std::mutex clipMu_;  // the clipboard's state below
  uint32_t clipSeq_ = 0;
  bool weOwn_ = false;
  std::string ownText_;
  std::vector<std::string> offered_;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::vector<Monitor> ReadMonitors() {
  auto bus = openUserBus();
  if (!bus.has_value()) return {};
  BusPtr owner{*bus};
  return readMonitorsOn(owner.b);
}

std::vector<Display> DisplaysFromMonitors(const std::vector<Monitor>& mons) {
  std::vector<Display> found;
  for (const Monitor& m : mons) {
    if (m.w <= 0 || m.h <= 0) continue;
    Display d;
    d.x = m.x;
    d.y = m.y;
    d.w = m.w;
    d.h = m.h;
    d.primary = m.primary;
    found.push_back(d);
  }
  return OrderDisplays(found, 0, 0);
}

bool RemoteDesktopOffered() {
  auto bus = openUserBus();
  if (!bus.has_value()) return false;
  BusPtr owner{*bus};
  sd_bus_set_method_call_timeout(owner.b, kCallTimeoutUsec);
  BusError err;
  Msg reply;
  int rc = sd_bus_call_method(owner.b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", &err.e, &reply.m, "s", kRdName);
  if (rc < 0) return false;
  int has = 0;
  if (sd_bus_message_read(reply.m, "b", &has) < 0) return false;
  return has != 0;
}

Result<std::shared_ptr<MutterSession>> MutterSession::Current() {
  std::lock_guard<std::mutex> lk(gMu);
  if (auto s = gSession.lock(); s && s->Alive()) return s;
  return Unavailable("no remote-desktop session runs");
}

Result<std::shared_ptr<MutterSession>> MutterSession::Acquire() {
  std::lock_guard<std::mutex> lk(gMu);
  if (auto s = gSession.lock(); s && s->Alive()) return s;
  auto s = std::make_shared<Session>();
  Status st = s->Start();
  if (!st.has_value()) {
    Logf("gnome: cannot start the remote-desktop session: %s", st.error().text().c_str());
    return st.error();
  }
  std::shared_ptr<MutterSession> out = s;
  gSession = out;
  return out;
}

}  // namespace corvane::gnome
