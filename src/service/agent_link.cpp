#include "service/agent_link.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "core/strings.h"
#include "core/sys.h"

namespace corvane {

std::string LiveAgentURL(const std::string& dir) {
  std::ifstream in(Utf8Path(dir + "/ui.url"), std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string url(TrimSpace(ss.str()));
  if (url.empty() || !AddressAnswers(url, std::chrono::seconds(2))) return "";
  return url;
}

Result<std::string> ConnectToAgent(const std::string& agentDir, const std::function<void()>& signalStart,
                                   std::chrono::milliseconds wait, std::chrono::milliseconds askAfter) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + wait;
  bool asked = false;
  while (clock::now() < deadline) {
    std::string url = LiveAgentURL(agentDir);
    if (!url.empty()) return url;
    if (!asked && clock::now() - start >= askAfter) {
      asked = true;
      if (signalStart) signalStart();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return Error(ErrCode::kUnavailable, "the Corvane service did not respond");
}

}  // namespace corvane
