// PipeWire video streams copied into plain BGRx pictures.
#include "platform/gnome/pipewire_capture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace corvane::gnome {
namespace {

// How long a stream without a first picture waits before it asks for the picture again.
constexpr std::chrono::milliseconds kResumeAfter{400};
// How long a still screen goes without a new picture before the stream asks for it again.
constexpr std::chrono::seconds kRefreshAfter{2};

constexpr size_t cursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4;
}

class Stream : public PipeWireStream {
 public:
  Stream(pw_thread_loop* loop, pw_core* core) : loop_(loop), core_(core) {}

  ~Stream() override {
    pw_thread_loop_lock(loop_);
    if (stream_) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
  }

  Status Connect(uint32_t nodeId) {
    pw_thread_loop_lock(loop_);
    stream_ = pw_stream_new(core_, "corvane-capture",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
      pw_thread_loop_unlock(loop_);
      return Unavailable("PipeWire: cannot create a stream");
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = [](void* self, uint32_t id, const spa_pod* p) { static_cast<Stream*>(self)->paramChanged(id, p); };
      e.process = [](void* self) { static_cast<Stream*>(self)->process(); };
      e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR) Logf("PipeWire stream failed: %s", error ? error : "unknown error");
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    spa_rectangle defSize{1280, 720}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defRate{60, 1}, minRate{0, 1}, maxRate{240, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
    int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, nodeId,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                               params, 1);
    pw_thread_loop_unlock(loop_);
    if (rc < 0) return Error(ErrCode::kUnavailable, "PipeWire: cannot connect to the screen-cast stream", -rc);
    return Ok();
  }

  Result<Taken> Take(int waitMs) override {
    std::unique_lock<std::mutex> lk(mu_);
    // The compositor sends a picture when the screen changes. Its first one can be missed while the
    // stream is still setting up its buffers; on a still screen none follows. Pausing and resuming the
    // stream makes the compositor send the whole picture again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!haveFrame_ && std::chrono::steady_clock::now() < deadline) {
      const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kResumeAfter);
      if (cv_.wait_until(lk, slice, [&] { return haveFrame_; })) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      lk.unlock();
      askAgain();
      lk.lock();
    }
    if (!haveFrame_) return Unavailable("PipeWire: no picture from the screen-cast stream yet");
    // A picture the compositor drops (it holds back one that comes too soon after the previous and
    // may never send it) would stay on a still screen: after a while without a new picture, the
    // whole picture is asked for again; the frame source's comparison finds it unchanged.
    const auto now = std::chrono::steady_clock::now();
    if (!fresh_ && now - lastAsk_ >= kRefreshAfter && now - lastPicture_ >= kRefreshAfter) {
      lastAsk_ = now;
      lk.unlock();
      askAgain();
      lk.lock();
    }
    Taken t;
    if (fresh_) {
      std::swap(out_, in_);
      std::swap(outW_, inW_);
      std::swap(outH_, inH_);
      fresh_ = false;
      t.fresh = true;
    }
    t.image = ImageView{outW_, outH_, PixelFormat::kBGRX, out_.data()};
    return t;
  }

  Cursor Pointer() override {
    std::lock_guard<std::mutex> lk(mu_);
    return cursor_;
  }

  Cursor WaitPointer(int waitMs) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return cursor_.visible; });
    return cursor_;
  }

  bool WaitPointerAt(int x, int y, int waitMs) override {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(waitMs),
                        [&] { return cursor_.visible && cursor_.x == x && cursor_.y == y; });
  }

  uint64_t Frames() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
  }

 private:
  // Pauses and resumes the stream: the compositor then sends its whole picture again.
  void askAgain() {
    pw_thread_loop_lock(loop_);
    pw_stream_set_active(stream_, false);
    pw_stream_set_active(stream_, true);
    pw_thread_loop_unlock(loop_);
  }

  // On the loop thread.
  void paramChanged(uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    width_ = int(info.size.width);
    height_ = int(info.size.height);
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(384, 384)), int(cursorMetaSize(1, 1)), int(cursorMetaSize(1024, 1024)))));
    pw_stream_update_params(stream_, params, 2);
  }

  // On the loop thread: the newest buffer is copied, older ones go back at once.
  void process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
      if (newest) pw_stream_queue_buffer(stream_, newest);
      newest = next;
    }
    if (!newest) return;
    spa_buffer* sb = newest->buffer;
    auto* mc = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(sb, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    std::lock_guard<std::mutex> lk(mu_);
    if (mc && spa_meta_cursor_is_valid(mc)) {
      cursor_.x = mc->position.x;
      cursor_.y = mc->position.y;
      cursor_.visible = true;
      cursor_.shape = "default";
      cv_.notify_all();
    }
    if (sb->n_datas >= 1 && width_ > 0 && height_ > 0) {
      const spa_data& d = sb->datas[0];
      const size_t rowBytes = size_t(width_) * 4;
      const size_t stride = d.chunk && d.chunk->stride > 0 ? size_t(d.chunk->stride) : rowBytes;
      const size_t offset = d.chunk ? d.chunk->offset : 0;
      const size_t size = d.chunk ? d.chunk->size : 0;
      // A buffer with an empty chunk carries only metadata (a pointer move).
      if (d.data && size > 0 && stride >= rowBytes && offset + stride * size_t(height_ - 1) + rowBytes <= d.maxsize) {
        in_.resize(rowBytes * size_t(height_));
        const auto* src = static_cast<const uint8_t*>(d.data) + offset;
        for (int y = 0; y < height_; y++) std::memcpy(in_.data() + size_t(y) * rowBytes, src + size_t(y) * stride, rowBytes);
        inW_ = width_;
        inH_ = height_;
        fresh_ = true;
        haveFrame_ = true;
        lastPicture_ = std::chrono::steady_clock::now();
        frames_++;
        cv_.notify_all();
      }
    }
    pw_stream_queue_buffer(stream_, newest);
  }

  pw_thread_loop* loop_;
  pw_core* core_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  int width_ = 0, height_ = 0;  // negotiated size (loop thread)

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> in_, out_;  // in_: filled by the loop; out_: handed to the capturer
  int inW_ = 0, inH_ = 0, outW_ = 0, outH_ = 0;
  bool fresh_ = false, haveFrame_ = false;
  std::chrono::steady_clock::time_point lastPicture_{}, lastAsk_{};
  uint64_t frames_ = 0;
  Cursor cursor_{0, 0, "default", false};
};

class Capture : public PipeWireCapture {
 public:
  ~Capture() override {
    if (loop_) pw_thread_loop_stop(loop_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  Status Start() {
    loop_ = pw_thread_loop_new("corvane-pw", nullptr);
    if (!loop_) return Unavailable("PipeWire: cannot create a loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) return Unavailable("PipeWire: cannot create a context");
    if (pw_thread_loop_start(loop_) < 0) return Unavailable("PipeWire: cannot start its thread");
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    pw_thread_loop_unlock(loop_);
    if (!core_) return Unavailable("PipeWire: cannot connect to the PipeWire daemon");
    return Ok();
  }

  Result<std::unique_ptr<PipeWireStream>> Open(uint32_t nodeId) override {
    auto s = std::make_unique<Stream>(loop_, core_);
    RETURN_IF_ERROR(s->Connect(nodeId));
    return std::unique_ptr<PipeWireStream>(std::move(s));
  }

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<PipeWireCapture>> PipeWireCapture::Connect() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  auto c = std::make_unique<Capture>();
  RETURN_IF_ERROR(c->Start());
  return std::unique_ptr<PipeWireCapture>(std::move(c));
}

}  // namespace corvane::gnome
