// The model behind the AI service: an OpenAI-compatible chat-completions API over HTTP(S).
//
// Threading: Complete runs on the awaiting coroutine's executor; calls may overlap.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/async.h"
#include "server/ai/answers.h"
#include "server/ai/options.h"

namespace corvane::rendezvous::ai {

// A backend's outcome: the reply, or the failure to answer the caller with.
struct BackendResult {
  std::optional<ModelReply> reply;
  AiFailure failure;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // messages and tools in the API's form (tools: an empty array for none). Always ends within the
  // configured time-out.
  virtual Task<BackendResult> Complete(nlohmann::json messages, nlohmann::json tools) = 0;
};

// POSTs to opts.baseUrl + "/chat/completions" with the model name, the key as a bearer token and
// opts.timeout for the whole exchange.
std::unique_ptr<Backend> MakeOpenAiBackend(const AiOptions& opts);

}  // namespace corvane::rendezvous::ai
