// AiService: POST /api/ai/<kind>[?op=] of corvane-rendezvous. Identifies the computer by what this
// server issued it: the host code and token it got at registration (headers X-HV-Code and
// X-HV-Host-Token), which must match the body's fingerprint ("fp"); a fingerprint alone is only a
// claim, and a made-up one would be a fresh computer with a fresh allowance. Then it checks the request's members, counts quotas, asks the model through the backend
// with the kind's prompt, checks the model's answer and answers JSON: the kind's members with 200, or
// {"code": catalogue key} with a failure status.
//
// Kinds: "status", "history", "copilot", "agent" (op start/step/stop), "summary", "translate",
// "selfhelp" (op check, or a question), "scam".
//
// Threading: used on the server's I/O thread only (requests are coroutines there).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/ai/agent.h"
#include "server/ai/backend.h"
#include "server/ai/call_gate.h"
#include "server/ai/options.h"
#include "server/ai/prompts.h"
#include "server/ai/quota.h"
#include "server/ai/shared_quota.h"
#include "server/ai/store.h"
#include "server/hub.h"
#include "server/metrics.h"

namespace corvane::rendezvous::ai {

class AiService final : public AiEndpoint {
 public:
  // The canonical fingerprint of the computer that a caller (by its canonical fingerprint) reached
  // through a host code in a session the host accepted (the hub's session pairs), or nullopt.
  using HostLookup = std::function<std::optional<std::string>(const std::string& code, const std::string& callerKey)>;
  using Now = std::function<SysTime()>;
  // Whether token is the one this server issued for code to the machine of canonical fingerprint fpKey.
  using VerifyHost = std::function<bool(const std::string& code, const std::string& fpKey, const std::string& token)>;

  // backend null: AI is off ("ai.off"; "status" answers enabled false). store is required.
  AiService(AiOptions opts, std::unique_ptr<Backend> backend, std::unique_ptr<CaseStore> store, Prompts prompts,
            HostLookup lookup, VerifyHost verify, Now now = &std::chrono::system_clock::now);

  // Counts each request's outcome in m (which must outlive the service), or nowhere when null.
  void SetMetrics(Metrics* m) { metrics_ = m; }
  // Counts calls in allowances shared with other nodes too (must outlive the service, or be given
  // null before it goes); null: this node's own allowances only.
  void SetSharedQuota(SharedQuota* shared) { sharedQuota_ = shared; }

  bool Enabled() const override { return backend_ != nullptr; }
  size_t BodyLimit() const override { return opts_.bodyLimit; }
  Task<HttpReply> Handle(RequestInfo req, Result<std::string> body, std::string client) override;

  // The computer a fingerprint names: a hash of its canonical key (so the raw fingerprint is kept
  // nowhere).
  static std::string ComputerId(const std::string& fpKey);

 private:
  struct Call;
  Task<HttpReply> handle(RequestInfo req, Result<std::string> body, std::string client);
  Task<HttpReply> dispatch(Call& c);
  Task<HttpReply> status(Call& c);
  Task<HttpReply> history(Call& c);
  Task<HttpReply> copilot(Call& c);
  Task<HttpReply> agent(Call& c);
  Task<HttpReply> agentStart(Call& c);
  Task<HttpReply> agentStep(Call& c);
  Task<HttpReply> agentStop(Call& c);
  Task<HttpReply> summary(Call& c);
  Task<HttpReply> translate(Call& c);
  Task<HttpReply> selfhelp(Call& c);
  Task<HttpReply> scam(Call& c);
  // Asks the model, counting the quota and the calls running at once. A failure is in the result's
  // failure; the reply is checked for its shape only.
  Task<BackendResult> ask(Call& c, nlohmann::json messages, nlohmann::json tools = nlohmann::json::array());
  // Runs the agent's conversation once more and turns the answer into the page's step.
  Task<HttpReply> agentTurn(Call& c, const std::string& id);
  std::optional<std::string> computerOfCode(const std::string& code, const std::string& callerKey) const;

  AiOptions opts_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<CaseStore> store_;
  Prompts prompts_;
  HostLookup lookup_;
  VerifyHost verify_;
  Now now_;
  Quota quota_;
  SharedQuota* sharedQuota_ = nullptr;
  CallGate gate_;
  AgentTasks agents_;
  Metrics* metrics_ = nullptr;
};

}  // namespace corvane::rendezvous::ai
