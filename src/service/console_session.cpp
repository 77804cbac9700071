#include <string>

#include "service/session_source.h"

namespace corvane {
namespace {

class ConsoleSource : public SessionSource {
 public:
  explicit ConsoleSource(std::function<std::uint32_t()> activeId) : activeId_(std::move(activeId)) {}
  std::optional<GraphicalSession> Active() override { return ConsoleSession(activeId_()); }

 private:
  std::function<std::uint32_t()> activeId_;
};

}  // namespace

std::optional<GraphicalSession> ConsoleSession(std::uint32_t consoleId) {
  if (consoleId == kNoConsoleSession) return std::nullopt;
  GraphicalSession s;
  s.id = std::to_string(consoleId);
  return s;
}

std::unique_ptr<SessionSource> NewConsoleSessionSource(std::function<std::uint32_t()> activeConsoleId) {
  return std::make_unique<ConsoleSource>(std::move(activeConsoleId));
}

}  // namespace corvane
