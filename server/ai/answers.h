// What the AI service makes of the backend's answers (pure: text in, records out). Everything a model
// says is checked here before it reaches a page or the program: the completion's shape, the members
// each kind promises, allowed values, and the agent's actions and their inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::rendezvous::ai {

// Catalogue codes of failures (keys without the "@").
inline constexpr const char* kOff = "ai.off";
inline constexpr const char* kFailed = "ai.failed";
inline constexpr const char* kRefused = "ai.refused";
inline constexpr const char* kQuota = "ai.quota";
inline constexpr const char* kOrgQuota = "ai.orgQuota";
inline constexpr const char* kBusy = "ai.busy";
inline constexpr const char* kBad = "ai.bad";

// A failure answered to the caller: HTTP status and catalogue code; detail goes to the log only.
struct AiFailure {
  int status = 502;
  std::string code = kFailed;
  std::string detail;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model wrote it
};

// The assistant's message of a chat completion.
struct ModelReply {
  std::string content;  // "" when none
  std::vector<ToolCall> toolCalls;
  bool refused = false;  // a refusal or a content filter stopped the answer
};

// Parses a chat-completion answer body (status 200). Wrong shapes are AiFailure ai.failed.
Result<ModelReply> ParseCompletion(std::string_view body);

// Maps a backend answer with a status other than 200 to the failure told to the caller.
AiFailure FailureForBackendStatus(int status, std::string_view body);

// The JSON value a model's text holds: the whole text, or inside a ``` fence, or from its first "{"
// or "[" to the matching last "}" or "]". nullopt when none parses.
std::optional<nlohmann::json> JsonInModelText(std::string_view text);

// "translate": the model's text must hold the same number of texts as were asked for, in order, as
// {"texts": [...]} or a bare list.
std::optional<std::vector<std::string>> ParseTranslation(std::string_view text, size_t count);

// "scam": {"risk": "low"|"medium"|"high", "reason": text}; risk is compared without regard to case
// and answered in lower case; reason is cleaned and cut to 300 bytes. nullopt when risk is missing or
// not one of the values.
struct ScamVerdict {
  std::string risk;
  std::string reason;
};
std::optional<ScamVerdict> ParseScam(std::string_view text);

// "copilot": {"answer": text, "sources": [texts]} or plain text (the whole text is the answer).
struct CopilotAnswer {
  std::string answer;
  std::vector<std::string> sources;
};
CopilotAnswer ParseCopilot(std::string_view text);

// "selfhelp": {"answer": text, "from_history": bool} or plain text. from_history only when cases were
// given to the model.
struct SelfhelpAnswer {
  std::string answer;
  bool fromHistory = false;
};
SelfhelpAnswer ParseSelfhelp(std::string_view text, bool hadCases);

// The actions an agent may ask the page to run.
const std::vector<std::string>& AgentActionNames();

// One action for the page: {"id", "name", "input"}.
struct AgentAction {
  std::string id;
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

// Turns a tool call into an action, checking its inputs against the picture's size w x h: a call of
// the tool "computer" with the member "action", or a call named after the action itself. Unknown
// actions, malformed arguments and coordinates outside the picture are errors.
Result<AgentAction> ActionFromToolCall(const ToolCall& call, int w, int h);

// Text made safe to show: control characters other than line ends and tabs removed, invalid UTF-8
// replaced, cut to at most maxBytes on a character boundary.
std::string CleanText(std::string_view s, size_t maxBytes);

}  // namespace corvane::rendezvous::ai
