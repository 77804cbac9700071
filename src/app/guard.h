// The screen guard: while a session runs, hides banking, payment, password-manager and
// organisation-private windows from the viewer (the stream sends the lock picture and the session
// ignores remote input while the screen is hidden) and reports remote-control programs that start
// during the session. Both become alerts through the session's onAlert.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "platform/guard_platform.h"
#include "video/picture_check.h"

namespace corvane {

class HostSession;

// "bank", "password", "privacy" or "" for a window with this title and process image name, under the
// session's privacy list (entries are trimmed and lower-cased here; "-all", "-bank" and "-password"
// switch detection off, other entries starting with "-" do nothing, the rest are title keywords).
std::string classifyWindow(std::string_view title, std::string_view image, const std::vector<std::string>& privacy);

// The names among `names` that contain a remote-control tool keyword.
std::set<std::string> remoteToolsIn(const std::vector<std::string>& names);

// Lower-cases UTF-8 text character by character (Unicode simple case mapping); bytes that are not
// valid UTF-8 are kept as they are.
std::string LowerText(std::string_view s);

// The reason of the "guard" notice (never hidden) that tells the viewer the guard cannot see the
// window in front on the host's desktop.
inline constexpr const char kGuardUnavailable[] = "@guard.unavailable";

struct GuardOptions {
  // Makes the desktop reader of one session. Its calls run on the worker pool, one at a time.
  std::function<std::unique_ptr<GuardPlatform>()> newPlatform;
  Duration tick = std::chrono::milliseconds(700);
  int processEvery = 4;  // the process list is read every this many ticks
  Duration mapGrace = std::chrono::seconds(1);  // see PictureGuard
};

// The stream's check of every picture (video/picture_check.h): the guard's rule applied to the window
// in front at the moment the picture was taken, so that no picture of a sensitive window leaves the
// host in the time before the guard's tick hides the screen. A sensitive window that was just mapped
// hides the screen for mapGrace too, as it is often drawn before the window manager makes it the
// active window. Nothing is hidden once the host user allowed sensitive windows for the session. The
// tick stays in charge of the notice to the viewer, the alerts and the input block.
//
// Made, used and destroyed on the stream's capture thread; it owns its platform (a window-system
// connection of its own).
class PictureGuard final : public PictureCheck {
 public:
  PictureGuard(std::unique_ptr<GuardPlatform> plat, std::vector<std::string> privacy,
               std::shared_ptr<const std::atomic<bool>> allowed, Duration mapGrace);
  bool HideNow() override;

 private:
  std::unique_ptr<GuardPlatform> plat_;
  std::vector<std::string> privacy_;
  std::shared_ptr<const std::atomic<bool>> allowed_;
  Duration mapGrace_;
  ForegroundInfo lastFg_;
  bool lastFgHides_ = false;
  Clock::time_point mappedUntil_{};
};

// The per-session loop; ends with the session's context.
Task<void> guardLoop(std::shared_ptr<HostSession> s, GuardOptions opts);

// The HostSessionHooks::guardLoop of these options.
std::function<Task<void>(std::shared_ptr<HostSession>)> MakeGuardLoop(GuardOptions opts);
// The HostSessionHooks::pictureCheck of these options: for a session, the maker of its PictureGuard
// (with the session's privacy list and its "allow").
std::function<NewPictureCheck(std::shared_ptr<HostSession>)> MakePictureCheck(GuardOptions opts);

}  // namespace corvane
