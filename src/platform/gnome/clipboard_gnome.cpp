// The gnome clipboard backend: text through the selection calls of the remote-desktop session that a
// capturer or an injector of this process holds. Without such a session the clipboard is unavailable:
// the clipboard never starts a session by itself (that would share the screen while nobody watches).
#include "platform/gnome/gnome_backend.h"
#include "platform/gnome/mutter_session.h"

namespace corvane::gnome {
namespace {

class GnomeClipboard final : public Clipboard {
 public:
  explicit GnomeClipboard(const GnomeClipboardOptions& o) : opts_(o) {}

  uint32_t SequenceNumber() override {
    auto s = session();
    if (!s.has_value()) return last_;
    last_ = (epoch_ << 20) + ((*s)->ClipboardSequence() & 0xfffff);
    return last_;
  }

  Result<std::string> GetText() override {
    ASSIGN_OR_RETURN(auto s, session());
    return s->ReadClipboard(opts_.maxBytes, int(opts_.stepTimeout.count()), int(opts_.readTimeout.count()));
  }

  Status SetText(std::string_view text) override {
    if (!IsValidUtf8(text) || text.find('\0') != std::string_view::npos) {
      return InvalidArgument("clipboard text must be UTF-8 without zero characters");
    }
    ASSIGN_OR_RETURN(auto s, session());
    RETURN_IF_ERROR(s->WriteClipboard(std::string(text)));
    last_ = (epoch_ << 20) + (s->ClipboardSequence() & 0xfffff);
    return Ok();
  }

 private:
  // The running session with its clipboard on; a new session starts a new run of numbers.
  Result<std::shared_ptr<MutterSession>> session() {
    ASSIGN_OR_RETURN(auto s, MutterSession::Current());
    RETURN_IF_ERROR(s->EnableClipboard());
    if (s.get() != lastSession_) {
      lastSession_ = s.get();
      epoch_++;
    }
    return s;
  }

  GnomeClipboardOptions opts_;
  const MutterSession* lastSession_ = nullptr;  // compared only, never used
  uint32_t epoch_ = 0;
  uint32_t last_ = 0;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> NewGnomeClipboard(const GnomeClipboardOptions& opts) {
  return std::unique_ptr<Clipboard>(std::make_unique<GnomeClipboard>(opts));
}

}  // namespace corvane::gnome
