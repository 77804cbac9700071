#include "server/ai/options.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "server/options.h"

namespace corvane::rendezvous::ai {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

UrlCredentials SplitUrlCredentials(std::string_view url) {
  UrlCredentials out{std::string(url), {}, false};
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  std::string_view userinfo = authority.substr(0, at);
  out.hadUserinfo = true;
  out.url = std::string(url.substr(0, hostStart)) + std::string(authority.substr(at + 1)) +
            std::string(url.substr(hostEnd));
  size_t colon = userinfo.find(':');
  std::string_view secret = colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1);
  auto decoded = PercentDecode(secret, /*plusIsSpace=*/false);
  out.secret = decoded ? *decoded : std::string(secret);
  return out;
}

Result<bool> ApplyAiFlag(AiOptions& o, const std::string& flag, const std::string& v) {
  if (flag == "--ai-url") {
    o.baseUrl = v;
  } else if (flag == "--ai-key-file") {
    o.keyFile = v;
  } else if (flag == "--ai-model") {
    if (v.empty()) return InvalidArgument("--ai-model: empty name");
    o.model = v;
  } else if (flag == "--ai-prompts") {
    o.promptsDir = v;
  } else if (flag == "--ai-timeout-s") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 3600));
    o.timeout = std::chrono::seconds(n);
  } else if (flag == "--ai-quota-computer") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 0, 100'000'000));
    o.perComputerPerDay = static_cast<int>(n);
  } else if (flag == "--ai-quota-address") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 0, 1'000'000'000));
    o.perAddressPerMonth = static_cast<int>(n);
  } else if (flag == "--ai-concurrency") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 10'000));
    o.concurrency = static_cast<int>(n);
  } else if (flag == "--ai-queue-ms") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 0, 600'000));
    o.queueWait = std::chrono::milliseconds(n);
  } else if (flag == "--ai-agent-steps") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 1000));
    o.agentSteps = static_cast<int>(n);
  } else if (flag == "--ai-agent-idle-s") {
    ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 86400));
    o.agentIdle = std::chrono::seconds(n);
  } else {
    return false;
  }
  return true;
}

Status ResolveAiOptions(AiOptions& o) {
  if (o.baseUrl.empty()) o.baseUrl = env("CORVANE_AI_URL");
  // A key written into the address ("http://user:KEY@host/v1") leaves the address at once: the address
  // is logged and travels in error texts, the key never does.
  UrlCredentials split = SplitUrlCredentials(o.baseUrl);
  o.baseUrl = std::move(split.url);
  std::string urlKey = std::string(TrimSpace(split.secret));
  while (!o.baseUrl.empty() && o.baseUrl.back() == '/') o.baseUrl.pop_back();
  if (!o.baseUrl.empty() && !StartsWith(o.baseUrl, "http://") && !StartsWith(o.baseUrl, "https://")) {
    return InvalidArgument("--ai-url: expected an http:// or https:// URL");
  }
  if (const std::string m = env("CORVANE_AI_MODEL"); !m.empty() && o.model == "default") o.model = m;
  if (o.keyFile.empty()) o.keyFile = env("CORVANE_AI_KEY_FILE");
  if (!o.keyFile.empty()) {
    std::ifstream f(o.keyFile, std::ios::binary);
    if (!f) return InvalidArgument("--ai-key-file: cannot read " + o.keyFile);
    std::stringstream ss;
    ss << f.rdbuf();
    o.apiKey = std::string(TrimSpace(ss.str()));
    if (o.apiKey.empty()) return InvalidArgument("--ai-key-file: " + o.keyFile + " is empty");
  } else {
    o.apiKey = std::string(TrimSpace(env("CORVANE_AI_KEY")));
  }
  if (o.apiKey.empty()) o.apiKey = std::move(urlKey);
  for (char c : o.apiKey) {
    // The key goes into a header line.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return InvalidArgument("AI key: contains spaces or control characters");
  }
  return Ok();
}

const char* AiHelpText() {
  return R"(AI service (POST /api/ai/<kind>; off unless --ai-url or CORVANE_AI_URL is set):
  --ai-url URL        base URL of an OpenAI-compatible chat-completions API, e.g.
                      http://127.0.0.1:8080/v1 (requests go to URL/chat/completions).
  --ai-key-file FILE  file holding the API key (sent as "Authorization: Bearer"); or set
                      CORVANE_AI_KEY_FILE, or the key itself in CORVANE_AI_KEY. Never logged.
                      A key in the URL (http://user:KEY@host/v1) is taken out of it and used
                      when none of these is given; it stays readable on the command line.
  --ai-model NAME     model name sent with each request (default "default"; CORVANE_AI_MODEL).
  --ai-timeout-s N    limit for one backend call (default 120).
  --ai-prompts DIR    folder of prompt files (copilot.txt, agent.txt, summary.txt, translate.txt,
                      selfhelp.txt, scam.txt) replacing the built-in ones of the same name.
  --ai-quota-computer N   backend calls per computer and UTC day (default 300; "ai.quota").
  --ai-quota-address N    backend calls per client address (IPv6: per /64; a /56 gets twice,
                          a /48 four times as many) and month (default 20000; "ai.orgQuota").
  --ai-concurrency N      backend calls at once (default 16); one address (IPv6 /64) may hold a
                          quarter of them, a /56 three eighths, a /48 half.
  --ai-queue-ms N         how long a call waits in line for a place (default 10000; 0: no
                          waiting); the line serves addresses in turn. Beyond: "ai.busy".
  --ai-agent-steps N      steps of one agent task (default 40).
  --ai-agent-idle-s N     an agent task untouched this long is forgotten (default 600).
  Case reports are kept in DATA/ai.sqlite.
)";
}

}  // namespace corvane::rendezvous::ai
