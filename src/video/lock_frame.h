// The picture sent instead of the screen while the screen guard hides it: a padlock on a dark
// background.
#pragma once

#include "platform/capture.h"

namespace corvane {

inline constexpr Rgb kLockBackground{24, 28, 36};
inline constexpr Rgb kLockPadlock{230, 233, 240};

// A new w x h RGBA picture (alpha 255) with the padlock centred; its size follows the height.
Image lockFrame(int w, int h);

}  // namespace corvane
