// PictureCheck: the last word on whether a captured picture may leave the host.
//
// The stream's capture thread asks it once per round, after the capture and before anything of the
// picture is compared, encoded or sent; true puts the lock picture in its place, as the screen
// guard's hidden state does. It answers for the moment it is asked, so a window that came to the front
// while the picture was being taken is known by then. Made, used and destroyed on the capture thread;
// it may block briefly (one question to the window system).
#pragma once

#include <functional>
#include <memory>

namespace corvane {

class PictureCheck {
 public:
  virtual ~PictureCheck() = default;
  virtual bool HideNow() = 0;
};

using NewPictureCheck = std::function<std::unique_ptr<PictureCheck>()>;

}  // namespace corvane
