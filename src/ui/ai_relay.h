// Fills the UI's AI seams: /api/ai through the host service's AI relay, /api/screenshot through a
// freshly made capturer of the first display.
#pragma once

#include <memory>

#include "app/host_service.h"
#include "app/screenshot.h"
#include "net/http_server.h"
#include "ui/ui.h"

namespace corvane {

// The page's answer for a relay result: the service's status and body as they came, as JSON; status
// 502 when no answer came (the body then is {"code":"net.offline"}).
HttpResponse AIRelayResponse(const HostService::AIReply& r);

// Sets ui.relayAI and ui.screenshot (pictures at most kScreenshotMaxSide pixels on the longer side).
void BindAI(UI& ui, std::shared_ptr<HostService> host, ScreenshotSource screen);

}  // namespace corvane
