/*
 * Connects two callbacks of the UI to the host service and the screen capturer, turning relay
 * replies into HTTP answers.
 */
#include "ui/ai_relay.h"

namespace corvane {

HttpResponse AIRelayResponse(const HostService::AIReply& r) {
  HttpResponse res;
  res.status = r.status == 0 ? 502 : r.status;
  res.body = r.body;
  res.SetHeader("Content-Type", "application/json");
  return res;
}

void BindAI(UI& ui, std::shared_ptr<HostService> host, ScreenshotSource screen) {
  std::weak_ptr<HostService> weak = host;
  // The weak pointer keeps this callback from prolonging the host's life; once locked, h holds the
  // host until the relay has finished.
  ui.relayAI = [weak](std::string kind, std::string op, nlohmann::json body) -> Task<HttpResponse> {
    auto h = weak.lock();
    if (!h) co_return AIRelayResponse(HostService::AIReply{});
    // The task is made outside the co_await expression
    // (g++ 12 coroutine temporaries: see core/async.h).
    auto relay = h->RelayAI(std::move(kind), std::move(op), std::move(body), nullptr);
    auto r = co_await std::move(relay);
    co_return AIRelayResponse(r);
  };
  // The callback owns screen, so it can be called repeatedly after BindAI returns.
  ui.screenshot = [screen = std::move(screen)]() -> Task<Result<std::string>> {
    auto shot = screenshotJPEG(screen, kScreenshotMaxSide);
    co_return co_await std::move(shot);
  };
}

}  // namespace corvane
