// The gnome capture backend ("PipeWire"): the latest picture of the display's screen-cast stream.
//
// The compositor sends a picture only when something changed and tells no damage, so a capture either
// reports `unchanged` (no new picture since the previous one of that display) or hands out the whole
// new picture without damage; the frame source's own comparison finds what changed.
#include "platform/gnome/gnome_backend.h"
#include "platform/gnome/mutter_session.h"

namespace corvane::gnome {
namespace {

// How long the first capture of a stream waits for its first picture.
constexpr int kFirstPictureWaitMs = 5000;

class GnomeCapturer : public Capturer {
 public:
  Result<Captured> Capture(const Display& d) override {
    if (d.w <= 0 || d.h <= 0) return InvalidArgument("invalid display");
    if (!session_ || !session_->Alive()) {
      session_.reset();
      ASSIGN_OR_RETURN(session_, MutterSession::Acquire());
      lastX_ = lastY_ = -1;
    }
    const bool sameDisplay = d.x == lastX_ && d.y == lastY_;
    ASSIGN_OR_RETURN(StreamFrame f, session_->Take(d.x, d.y, kFirstPictureWaitMs));
    lastX_ = d.x;
    lastY_ = d.y;
    Captured c;
    c.image = f.image;
    // The same stream without a new picture: nothing changed on the display.
    c.unchanged = sameDisplay && !f.fresh;
    return c;
  }

  std::string Name() const override { return "PipeWire"; }

  Cursor CursorState(const Display& d) override {
    if (!session_ || !session_->Alive()) return Cursor{0, 0, "default", false};
    return session_->PointerOn(d.x, d.y);
  }

  void Close() override {
    session_.reset();
    lastX_ = lastY_ = -1;
  }

 private:
  std::shared_ptr<MutterSession> session_;
  int lastX_ = -1, lastY_ = -1;  // the display of the previous capture
};

}  // namespace

std::unique_ptr<Capturer> NewGnomeCapturer() { return std::make_unique<GnomeCapturer>(); }

std::vector<Display> GnomeDisplays() { return DisplaysFromMonitors(ReadMonitors()); }

}  // namespace corvane::gnome
