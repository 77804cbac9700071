#include "main/window_role.h"

#include <chrono>

#include "platform/window_attention.h"

namespace corvane {

using namespace std::chrono_literals;

void MinimizeWhenShown() {
  std::thread([] {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (MinimizeWindow(kProgramWindowTitle)) return;
      std::this_thread::sleep_for(200ms);
    }
  }).detach();
}

}  // namespace corvane
