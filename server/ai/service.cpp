#include "server/ai/service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "core/encoding.h"
#include "core/json_limits.h"
#include "core/log.h"
#include "core/strings.h"
#include "server/caps.h"
#include "server/protocol.h"

namespace corvane::rendezvous::ai {

using nlohmann::json;

namespace {

constexpr size_t kTextLimit = 8000;           // a question, a goal, a problem
constexpr size_t kLineLimit = 4000;           // one chat line or text to translate
constexpr size_t kImageLimit = 16u << 20;     // one base64 picture
constexpr size_t kMaxTranslate = 50;
constexpr size_t kMaxScamLines = 6;
constexpr size_t kMaxHistory = 6;
constexpr size_t kMaxEvents = 80;
constexpr size_t kMaxChat = 60;
constexpr size_t kMaxImages = 10;
constexpr int kHistoryCases = 50;
constexpr int kSelfhelpCases = 5;
constexpr int kPicturesKept = 2;              // pictures of an agent's conversation sent again

const std::set<std::string, std::less<>> kKinds = {"status",    "history",  "copilot", "agent",
                                                   "summary",   "translate", "selfhelp", "scam"};

// The replace handler turns invalid UTF-8 into U+FFFD. With the default handler, dump would throw
// on such text, which can come from a request or from the model.
std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpReply answer(const json& j) { return HttpReply{200, "application/json", dumpJson(j) + "\n"}; }

HttpReply failure(int status, const std::string& code) {
  return HttpReply{status, "application/json", dumpJson(json{{"code", code}}) + "\n"};
}

// A request member that breaks the rules: what to log.
struct Bad {
  std::string what;
};

// The tag is inserted into prompts, so only short tags such as "pt-BR" pass; spaces and
// punctuation that could form further instructions do not.
bool isLangTag(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// Checks the alphabet only, not padding or length. An empty string passes, which lets an absent
// optional picture through.
bool isBase64(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
}

// A text member: absent gives fallback (or Bad when required); another type or over max is Bad.
Result<std::string> textMember(const json& body, const char* name, size_t max, bool required, std::string fallback = "") {
  // An explicit null counts as absent. The size limit is in bytes, so text outside ASCII reaches
  // it with fewer characters.
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) return InvalidArgument(std::string(name) + " missing");
    return fallback;
  }
  if (!it->is_string()) return InvalidArgument(std::string(name) + " is not a text");
  std::string s = it->get<std::string>();
  if (s.size() > max) return InvalidArgument(std::string(name) + " is too long");
  return s;
}

// An absent picture comes back as an empty string, not as an error; callers that need one must
// test for empty themselves.
Result<std::string> imageMember(const json& body, const char* name) {
  ASSIGN_OR_RETURN(std::string img, textMember(body, name, kImageLimit, false));
  if (!isBase64(img)) return InvalidArgument(std::string(name) + " is not base64");
  return img;
}

// A list member of texts, keeping the last max (absent: empty).
Result<std::vector<std::string>> textList(const json& body, const char* name, size_t max, size_t each) {
  std::vector<std::string> out;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return InvalidArgument(std::string(name) + " is not a list");
  // With 100 entries and a max of 80, skip is 20 and entries 20 to 99 are kept. The skipped ones
  // are not checked, so a bad old entry does not fail the request.
  size_t skip = it->size() > max ? it->size() - max : 0;
  for (size_t i = skip; i < it->size(); i++) {
    const json& v = (*it)[i];
    if (!v.is_string()) return InvalidArgument(std::string(name) + " holds something other than text");
    std::string s = v.get<std::string>();
    if (s.size() > each) return InvalidArgument(std::string(name) + " holds a text that is too long");
    out.push_back(std::move(s));
  }
  return out;
}

// The picture travels inside the message as a data URL and is labelled JPEG without looking at its
// bytes.
json imagePart(const std::string& base64) {
  return json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64}}}};
}

json textPart(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

json system(const std::string& text) { return json{{"role", "system"}, {"content", text}}; }

// Describes the single function "computer" the model may call. Only "action" is required, because
// the other members depend on which action is chosen. The schema merely guides the model;
// agentTurn still passes each call through ActionFromToolCall and handles a refusal.
json agentTools() {
  json props = {
      {"action", {{"type", "string"}, {"enum", AgentActionNames()}}},
      {"coordinate", {{"type", "array"}, {"items", {{"type", "number"}}}, {"minItems", 2}, {"maxItems", 2}}},
      {"start_coordinate", {{"type", "array"}, {"items", {{"type", "number"}}}, {"minItems", 2}, {"maxItems", 2}}},
      {"text", {{"type", "string"}}},
      {"repeat", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
      {"duration", {{"type", "number"}, {"minimum", 0}, {"maximum", 30}}},
      {"scroll_direction", {{"type", "string"}, {"enum", {"up", "down", "left", "right"}}}},
      {"scroll_amount", {{"type", "integer"}, {"minimum", 1}, {"maximum", 30}}},
      {"region", {{"type", "array"}, {"items", {{"type", "number"}}}, {"minItems", 4}, {"maxItems", 4}}},
  };
  return json::array({json{{"type", "function"},
                           {"function",
                            {{"name", "computer"},
                             {"description", "Act on the remote computer's screen, mouse and keyboard."},
                             {"parameters", {{"type", "object"}, {"properties", props}, {"required", {"action"}}}}}}}});
}

// The conversation with only the latest kPicturesKept pictures; older ones become a short note.
json withRecentPictures(const json& messages) {
  json out = messages;
  int seen = 0;
  // Walks from the newest message back and counts messages that hold a picture, not single
  // pictures. With pictures in messages 1, 4 and 7, messages 7 and 4 stay whole and message 1 gets
  // the note.
  for (size_t i = out.size(); i-- > 0;) {
    json& content = out[i]["content"];
    // Plain text and null contents are not arrays and cannot hold a picture part.
    if (!content.is_array()) continue;
    bool has = std::any_of(content.begin(), content.end(), [](const json& p) { return p.value("type", "") == "image_url"; });
    if (!has) continue;
    if (++seen <= kPicturesKept) continue;
    for (auto& p : content) {
      if (p.value("type", "") == "image_url") p = textPart("[earlier picture left out]");
    }
  }
  return out;
}

// The report's title: its first heading, else its first line.
std::string titleOf(const std::string& markdown, const std::string& fallback) {
  std::string_view rest = markdown;
  std::string first;
  // A heading wins even when plain lines come before it: "Summary" followed by "## Printer fixed"
  // gives "Printer fixed". The first plain line is only remembered in case no heading turns up.
  while (!rest.empty()) {
    auto e = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (line.empty()) continue;
    if (StartsWith(line, "#")) {
      line.remove_prefix(line.find_first_not_of('#'));
      return CleanText(TrimSpace(line), 120);
    }
    if (first.empty()) first = CleanText(line, 120);
  }
  return first.empty() ? fallback : first;
}

// Waits for a signal; the form WithDeadline races.
Task<Status> signalled(std::shared_ptr<Signal> sig) {
  co_await sig->Wait();
  co_return Ok();
}

}  // namespace

// What handle has worked out about one request. It lives in handle's coroutine frame and is passed
// on by reference, which holds because handle awaits each method it calls. A status request may
// come without a fingerprint, and then computer and callerKey are empty.
struct AiService::Call {
  std::string kind, op, client, computer, lang;
  std::string callerKey;  // the caller's canonical fingerprint
  json body;
};

AiService::AiService(AiOptions opts, std::unique_ptr<Backend> backend, std::unique_ptr<CaseStore> store,
                     Prompts prompts, HostLookup lookup, VerifyHost verify, Now now)
    : opts_(std::move(opts)),
      backend_(std::move(backend)),
      store_(std::move(store)),
      prompts_(std::move(prompts)),
      lookup_(std::move(lookup)),
      verify_(std::move(verify)),
      now_(std::move(now)),
      quota_(Quota::ForAddress(opts_.perComputerPerDay, opts_.perAddressPerMonth)),
      gate_(CallGate::ForTotal(opts_.concurrency, opts_.perComputerConcurrency)),
      agents_(1000, 4, opts_.agentIdle) {}

// The id is the first 16 bytes of a SHA-256 over a fixed prefix and the fingerprint key, in
// hexadecimal. Stored cases are filed under it, so changing the prefix, the length or the key
// format would cut computers off from their earlier cases.
std::string AiService::ComputerId(const std::string& fpKey) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const std::string input = "corvane computer\n" + fpKey;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(md, std::min(n, 16u));
}

// Asks the lookup for the fingerprint behind a host code as seen by this caller. No lookup, no
// caller key and no match all give nullopt, so callers cannot tell these apart.
std::optional<std::string> AiService::computerOfCode(const std::string& code, const std::string& callerKey) const {
  if (!lookup_ || callerKey.empty()) return std::nullopt;
  auto fp = lookup_(code, callerKey);
  if (!fp) return std::nullopt;
  return ComputerId(*fp);
}

// Metrics are counted here so that each return path of handle is covered once. The outcome is "ok"
// for status 200, else the "code" member of the reply, or kFailed when the reply has no such text.
Task<HttpReply> AiService::Handle(RequestInfo req, Result<std::string> body, std::string client) {
  HttpReply r = co_await handle(std::move(req), std::move(body), std::move(client));
  if (metrics_ != nullptr) {
    std::string outcome = "ok";
    if (r.status != 200) {
      json j = json::parse(r.body, nullptr, false);
      outcome = j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : kFailed;
    }
    metrics_->AiRequest(outcome);
  }
  co_return r;
}

Task<HttpReply> AiService::handle(RequestInfo req, Result<std::string> body, std::string client) {
  Call c;
  c.client = std::move(client);
  c.kind = req.path.substr(std::string_view("/api/ai/").size());
  if (req.method != "POST") co_return failure(405, kBad);
  if (!kKinds.contains(c.kind)) co_return failure(404, kBad);
  if (!body.has_value()) {
    Logf("ai %s from %s: request body too large", c.kind.c_str(), c.client.c_str());
    co_return failure(413, kBad);
  }
  if (TrimSpace(*body).empty()) {
    c.body = json::object();
  } else {
    auto peek = PeekJson(JsonBytes(*body));
    c.body = peek.ok && peek.object ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
    if (c.body.is_discarded() || !c.body.is_object()) co_return failure(400, kBad);
  }
  c.op = req.Query("op").value_or("");
  if (c.op.empty() && c.body.contains("op") && c.body["op"].is_string()) c.op = c.body["op"].get<std::string>();
  std::string lang = c.body.value("lang", json()).is_string() ? c.body["lang"].get<std::string>() : "";
  c.lang = isLangTag(lang) ? lang : "en";

  auto fp = c.body.find("fp");
  if (fp != c.body.end() && !fp->is_null()) {
    auto key = FingerprintKey(dumpJson(*fp));
    if (!key.has_value()) co_return failure(400, kBad);
    c.computer = ComputerId(*key);
    c.callerKey = *key;
  } else if (c.kind != "status") {
    // Every request comes through a program, which adds its machine's fingerprint.
    co_return failure(400, kBad);
  }
  if (c.kind == "status") co_return co_await status(c);
  if (!Enabled()) co_return failure(503, kOff);
  // The fingerprint counts only with the code and token this server gave that machine.
  const std::string code = req.hostCode.value_or(""), token = req.hostToken.value_or("");
  if (!IsHostCode(code) || token.empty() || !verify_ || !verify_(code, c.callerKey, token)) {
    Logf("ai %s from %s: no host token of this server for the fingerprint", c.kind.c_str(), c.client.c_str());
    co_return failure(401, kBad);
  }
  HttpReply r = co_await dispatch(c);
  if (r.status != 200) Logf("ai %s%s%s from %s: %d %s", c.kind.c_str(), c.op.empty() ? "" : " ", c.op.c_str(),
                            c.client.c_str(), r.status, std::string(TrimSpace(r.body)).c_str());
  co_return r;
}

Task<HttpReply> AiService::dispatch(Call& c) {
  if (c.kind == "history") co_return co_await history(c);
  if (c.kind == "copilot") co_return co_await copilot(c);
  if (c.kind == "agent") co_return co_await agent(c);
  if (c.kind == "summary") co_return co_await summary(c);
  if (c.kind == "translate") co_return co_await translate(c);
  if (c.kind == "selfhelp") co_return co_await selfhelp(c);
  co_return co_await scam(c);
}

Task<BackendResult> AiService::ask(Call& c, json messages, json tools) {
  BackendResult r;
  auto ticket = gate_.Try(c.computer, c.client);
  if (!ticket && opts_.queueWait.count() > 0) {
    // In line until a place is held for this call; a call that gives up hands a held place on.
    auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor);
    const uint64_t waiter = gate_.Wait(c.computer, c.client, [sig] { sig->Notify(); });
    if (waiter != 0) {
      struct Leave {
        CallGate& gate;
        uint64_t id;
        ~Leave() { gate.Cancel(id); }
      } leave{gate_, waiter};
      auto waited = signalled(sig);
      (void)co_await WithDeadline<void>(opts_.queueWait, std::move(waited));
      ticket = gate_.Claim(waiter);
    }
  }
  if (!ticket) {
    r.failure = AiFailure{429, kBusy, "too many calls at once"};
    co_return r;
  }
  const SysTime now = now_();
  const std::string& org = c.client;
  auto verdict = quota_.Take(c.computer, org, now);
  if (verdict == Quota::Verdict::kOk && sharedQuota_ != nullptr) {
    // The same allowance whichever node the call reaches; this node's count goes back when the
    // cluster's is spent.
    std::string computer = c.computer, client = org;
    verdict = co_await sharedQuota_->Take(std::move(computer), std::move(client), now);
    if (verdict != Quota::Verdict::kOk) quota_.Refund(c.computer, org, now);
  }
  switch (verdict) {
    case Quota::Verdict::kComputer:
      r.failure = AiFailure{429, kQuota, "daily allowance of the computer used"};
      co_return r;
    case Quota::Verdict::kAddress:
      r.failure = AiFailure{429, kOrgQuota, "monthly allowance of the address used"};
      co_return r;
    case Quota::Verdict::kOk:
      break;
  }
  r = co_await backend_->Complete(std::move(messages), std::move(tools));
  // Calls the backend did not answer are not counted.
  if (!r.reply && r.failure.code != kRefused) {
    quota_.Refund(c.computer, org, now);
    if (sharedQuota_ != nullptr) sharedQuota_->Refund(c.computer, org, now);
  }
  if (!r.reply) Logf("ai %s: %s", c.kind.c_str(), r.failure.detail.c_str());
  co_return r;
}

Task<HttpReply> AiService::status(Call& c) {
  co_return answer(json{{"enabled", Enabled()}});
}

Task<HttpReply> AiService::history(Call& c) {
  // Only the form of the code is checked here; whether the caller may see its cases is decided by
  // the lookup below.
  auto code = textMember(c.body, "code", 16, true);
  if (!code.has_value() || !IsHostCode(*code)) co_return failure(400, kBad);
  json cases = json::array();
  // Cases belong to the computer the caller reached through the code in an accepted session; for any
  // other code (unknown, guessed, or never connected to) the answer is the same empty list.
  if (auto computer = computerOfCode(*code, c.callerKey)) {
    auto list = co_await store_->List(*computer, kHistoryCases);
    if (!list.has_value()) {
      Logf("ai history: %s", list.error().text().c_str());
      co_return failure(500, kFailed);
    }
    for (const auto& k : *list) cases.push_back(json{{"time", k.timeMs}, {"title", k.title}, {"report", k.report}});
  }
  co_return answer(json{{"cases", cases}});
}

Task<HttpReply> AiService::copilot(Call& c) {
  auto text = textMember(c.body, "text", kTextLimit, true);
  auto image = imageMember(c.body, "image");
  if (!text.has_value() || TrimSpace(*text).empty() || !image.has_value()) co_return failure(400, kBad);
  // The order is instructions, then earlier questions with their answers, then the new question,
  // so the model reads the history as a normal conversation.
  json messages = json::array({system(Prompts::Fill(prompts_.Get("copilot"), {{"lang", c.lang}}))});
  if (auto h = c.body.find("history"); h != c.body.end() && !h->is_null()) {
    if (!h->is_array()) co_return failure(400, kBad);
    // Keeps the latest entries: of 8, the first 2 are dropped and the other 6 become 12 messages.
    size_t skip = h->size() > kMaxHistory ? h->size() - kMaxHistory : 0;
    for (size_t i = skip; i < h->size(); i++) {
      const json& e = (*h)[i];
      // The object test comes first because textMember looks members up by name and needs an
      // object.
      auto q = e.is_object() ? textMember(e, "q", kTextLimit, true) : Result<std::string>(InvalidArgument("not an object"));
      auto a = e.is_object() ? textMember(e, "a", 64 * 1024, true) : Result<std::string>(InvalidArgument("not an object"));
      if (!q.has_value() || !a.has_value()) co_return failure(400, kBad);
      messages.push_back(json{{"role", "user"}, {"content", *q}});
      messages.push_back(json{{"role", "assistant"}, {"content", *a}});
    }
  }
  json parts = json::array({textPart(*text)});
  if (!image->empty()) parts.push_back(imagePart(*image));
  messages.push_back(json{{"role", "user"}, {"content", parts}});
  auto r = co_await ask(c, std::move(messages));
  if (!r.reply) co_return failure(r.failure.status, r.failure.code);
  CopilotAnswer a = ParseCopilot(r.reply->content);
  // An empty answer is treated as a backend failure, so the page does not receive a blank success.
  if (a.answer.empty()) co_return failure(502, kFailed);
  json out{{"answer", a.answer}};
  if (!a.sources.empty()) out["sources"] = a.sources;
  co_return answer(out);
}

Task<HttpReply> AiService::agent(Call& c) {
  if (c.op == "start") co_return co_await agentStart(c);
  if (c.op == "step") co_return co_await agentStep(c);
  if (c.op == "stop") co_return co_await agentStop(c);
  co_return failure(400, kBad);
}

Task<HttpReply> AiService::agentStart(Call& c) {
  auto text = textMember(c.body, "text", kTextLimit, true);
  auto image = imageMember(c.body, "image");
  auto w = c.body.value("w", json()), h = c.body.value("h", json());
  // The tests run left to right: the type is checked before get, and the range is checked as
  // 64-bit before the values are narrowed to int. Width and height must be 1 to 10000, and unlike
  // in copilot the picture is required.
  if (!text.has_value() || TrimSpace(*text).empty() || !image.has_value() || image->empty() ||
      !w.is_number_integer() || !h.is_number_integer() || w.get<int64_t>() < 1 || h.get<int64_t>() < 1 ||
      w.get<int64_t>() > 10000 || h.get<int64_t>() > 10000) {
    co_return failure(400, kBad);
  }
  AgentTask t;
  t.computer = c.computer;
  t.w = w.get<int>();
  t.h = h.get<int>();
  t.messages.push_back(system(Prompts::Fill(
      prompts_.Get("agent"), {{"lang", c.lang}, {"w", std::to_string(t.w)}, {"h", std::to_string(t.h)}})));
  t.messages.push_back(json{{"role", "user"}, {"content", json::array({textPart("Goal: " + *text), imagePart(*image)})}});
  auto id = agents_.Create(std::move(t), Clock::now());
  if (!id) co_return failure(429, kBusy);
  HttpReply r = co_await agentTurn(c, *id);
  // A task whose first answer failed was never told to the page.
  if (r.status != 200) agents_.Remove(*id);
  // The first turn's reply is reopened to add the session id, which the page must send with each
  // later step or stop.
  if (r.status == 200) {
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object()) {
      j["session"] = *id;
      r = answer(j);
    }
  }
  co_return r;
}

// Takes the results of the actions the last turn handed out, adds them to the conversation and
// runs the next turn. There is no wait between Find and the last use of t, and none may be added
// without finding the task again.
Task<HttpReply> AiService::agentStep(Call& c) {
  auto id = textMember(c.body, "session", 64, true);
  if (!id.has_value() || id->empty()) co_return failure(400, kBad);
  AgentTask* t = agents_.Find(*id, c.computer, Clock::now());
  if (t == nullptr) co_return failure(404, kBad);
  // Another request's turn is waiting for the model. Adding messages now would put them ahead of
  // the assistant reply still to come.
  if (t->busy) co_return failure(409, kBusy);
  auto results = c.body.find("results");
  if (results == c.body.end() || !results->is_array() || results->size() > 100) co_return failure(400, kBad);
  // Each pending action gets its tool answer, in the order the model gave them; pictures follow in
  // one user message.
  std::map<std::string, const json*> byId;
  for (const auto& r : *results) {
    if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) co_return failure(400, kBad);
    // emplace keeps the first result when an id occurs twice. Results for ids that are not pending
    // are ignored.
    byId.emplace(r["id"].get<std::string>(), &r);
  }
  // Messages are gathered in local lists first. If a later result is malformed, the 400 leaves the
  // conversation and the pending list untouched, and the step can be sent again.
  json pictures = json::array();
  json toolMessages = json::array();
  for (const auto& pid : t->pending) {
    std::string content;
    auto it = byId.find(pid);
    // The chat API expects an answer for each tool call of the preceding assistant message, so an
    // action without a result gets a filler text.
    if (it == byId.end()) {
      content = "not run (an earlier action of this step failed, or the step was cut short)";
    } else {
      const json& r = *it->second;
      auto text = textMember(r, "text", 10000, false);
      auto err = textMember(r, "error", 2000, false);
      auto img = imageMember(r, "image");
      if (!text.has_value() || !err.has_value() || !img.has_value()) co_return failure(400, kBad);
      // An error outranks a picture, and a picture outranks text; only the first one present is
      // passed on.
      if (!err->empty()) {
        content = "error: " + CleanText(*err, 2000);
      } else if (!img->empty()) {
        content = "done; the picture follows";
        pictures.push_back(textPart("Picture from action " + pid + ":"));
        pictures.push_back(imagePart(*img));
      } else {
        content = text->empty() ? "OK" : CleanText(*text, 10000);
      }
    }
    toolMessages.push_back(json{{"role", "tool"}, {"tool_call_id", pid}, {"content", content}});
  }
  // Tool answers go in before the user message with pictures, because they must directly follow
  // the assistant message that made the calls.
  for (auto& m : toolMessages) t->messages.push_back(std::move(m));
  if (!pictures.empty()) t->messages.push_back(json{{"role", "user"}, {"content", pictures}});
  t->pending.clear();
  co_return co_await agentTurn(c, *id);
}

// Stopping an unknown or already finished session also succeeds, with 0 steps, so a repeated stop
// does no harm. A task may be removed while a turn is waiting; agentTurn notices that when it
// wakes.
Task<HttpReply> AiService::agentStop(Call& c) {
  auto id = textMember(c.body, "session", 64, true);
  if (!id.has_value()) co_return failure(400, kBad);
  AgentTask* t = agents_.Find(*id, c.computer, Clock::now());
  int steps = t ? t->steps : 0;
  if (t) agents_.Remove(*id);
  co_return answer(json{{"done", true}, {"steps", steps}});
}

// Runs one exchange with the model for a task and returns either actions for the page or the end
// of the task. A task that ends here is removed from agents_ at once.
Task<HttpReply> AiService::agentTurn(Call& c, const std::string& id) {
  AgentTask* t = agents_.Find(id, c.computer, Clock::now());
  if (t == nullptr) co_return failure(404, kBad);
  // The limit is tested once per turn, before any backend call, so reaching it costs no allowance
  // and reads as a normal end. A turn that needs both attempts adds two steps.
  if (t->steps >= opts_.agentSteps) {
    int steps = t->steps;
    agents_.Remove(id);
    co_return answer(json{{"text", StrFormat("Stopped after %d steps.", steps)}, {"done", true}, {"steps", steps},
                          {"actions", json::array()}});
  }
  // The second attempt is used only when the first reply held tool calls and none of them was
  // usable.
  for (int attempt = 0; attempt < 2; attempt++) {
    // Set before the wait so that agentStep turns away a second step for this task meanwhile.
    t->busy = true;
    // Only the copy sent out is thinned; the stored conversation keeps its pictures.
    json messages = withRecentPictures(t->messages);
    auto r = co_await ask(c, std::move(messages), agentTools());
    // The task may have been stopped while the model thought.
    t = agents_.Find(id, c.computer, Clock::now());
    if (t == nullptr) co_return answer(json{{"text", ""}, {"done", true}, {"steps", 0}, {"actions", json::array()}});
    t->busy = false;
    if (!r.reply) {
      // A busy gate is temporary, so the task survives. Its last results are already in the
      // conversation and pending is empty, so another step simply asks the model again. After
      // other failures the task is gone.
      if (r.failure.code != kBusy) agents_.Remove(id);
      co_return failure(r.failure.status, r.failure.code);
    }
    t->steps++;
    std::string text = CleanText(TrimSpace(r.reply->content), 16 * 1024);
    // A reply without tool calls means the model considers the goal finished, and its text is the
    // closing message.
    if (r.reply->toolCalls.empty()) {
      int steps = t->steps;
      agents_.Remove(id);
      co_return answer(json{{"text", text}, {"done", true}, {"steps", steps}, {"actions", json::array()}});
    }
    json calls = json::array();
    json actions = json::array();
    json refusals = json::array();
    int n = 0;
    for (ToolCall call : r.reply->toolCalls) {
      // Some backends leave the id out. The made-up one combines step and position, so the first
      // call of step 3 is "call_3_0" and cannot clash with a made-up id from another step.
      if (call.id.empty()) call.id = StrFormat("call_%d_%d", t->steps, n);
      n++;
      calls.push_back(json{{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
      auto a = ActionFromToolCall(call, t->w, t->h);
      if (a.has_value()) {
        actions.push_back(json{{"id", a->id}, {"name", a->name}, {"input", a->input}});
        // Only accepted actions wait for a result from the page. Refused ones are answered right
        // here with the reason, so together each call gets its tool message.
        t->pending.push_back(a->id);
      } else {
        refusals.push_back(json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", "error: " + a.error().text()}});
      }
    }
    // Content is null when the model sent calls without text. The calls are stored with it because
    // later tool messages refer to their ids.
    json assistant{{"role", "assistant"}, {"content", text.empty() ? json() : json(text)}, {"tool_calls", calls}};
    // The assistant message goes in before the refusals that answer it; the page's results follow
    // when agentStep runs.
    t->messages.push_back(std::move(assistant));
    for (auto& m : refusals) t->messages.push_back(std::move(m));
    if (!actions.empty()) {
      co_return answer(json{{"text", text}, {"done", false}, {"steps", t->steps}, {"actions", actions}});
    }
    // Nothing usable: the model hears why and gets one more try.
  }
  agents_.Remove(id);
  co_return failure(502, kFailed);
}

Task<HttpReply> AiService::summary(Call& c) {
  auto code = textMember(c.body, "code", 16, true);
  if (!code.has_value() || !IsHostCode(*code)) co_return failure(400, kBad);
  // Without a host name the code takes its place, in the facts and in the title used when the
  // report has none.
  auto host = textMember(c.body, "host", 200, false, *code);
  auto events = textList(c.body, "events", kMaxEvents, 2000);
  auto images = textList(c.body, "images", kMaxImages, kImageLimit);
  auto minutes = c.body.value("minutes", json(0));
  if (!host.has_value() || !events.has_value() || !images.has_value() || !minutes.is_number()) co_return failure(400, kBad);
  // textList checks only type and size, so the alphabet is checked here before the texts go into
  // data URLs.
  for (const auto& img : *images) {
    if (!isBase64(img)) co_return failure(400, kBad);
  }
  std::string chatText;
  if (auto ch = c.body.find("chat"); ch != c.body.end() && !ch->is_null()) {
    if (!ch->is_array()) co_return failure(400, kBad);
    size_t skip = ch->size() > kMaxChat ? ch->size() - kMaxChat : 0;
    for (size_t i = skip; i < ch->size(); i++) {
      const json& l = (*ch)[i];
      if (!l.is_object()) co_return failure(400, kBad);
      auto from = textMember(l, "from", 32, false);
      auto text = textMember(l, "text", kLineLimit, false);
      if (!from.has_value() || !text.has_value()) co_return failure(400, kBad);
      chatText += CleanText(*from, 32) + ": " + CleanText(*text, kLineLimit) + "\n";
    }
  }
  // The report will be filed under this computer, so a code the caller has no claim to is refused
  // before the backend is asked and any allowance is used.
  auto computer = computerOfCode(*code, c.callerKey);
  if (!computer) co_return failure(404, kBad);

  // The request is laid out as plain text sections, with pictures after it as separate parts. A
  // negative duration is shown as 0.
  std::string facts = "Host code: " + *code + "\nComputer: " + CleanText(*host, 200) +
                      StrFormat("\nDuration: %.0f minutes\n\nEvent log:\n", std::max(0.0, minutes.get<double>()));
  for (const auto& e : *events) facts += CleanText(e, 2000) + "\n";
  facts += "\nChat:\n" + (chatText.empty() ? std::string("(none)\n") : chatText);
  json parts = json::array({textPart(facts)});
  for (const auto& img : *images) parts.push_back(imagePart(img));
  json messages = json::array({system(Prompts::Fill(prompts_.Get("summary"), {{"lang", c.lang}})),
                               json{{"role", "user"}, {"content", parts}}});
  auto r = co_await ask(c, std::move(messages));
  if (!r.reply) co_return failure(r.failure.status, r.failure.code);
  std::string markdown = CleanText(TrimSpace(r.reply->content), 256 * 1024);
  if (markdown.empty()) co_return failure(502, kFailed);
  Case k;
  k.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  k.code = *code;
  k.host = CleanText(*host, 200);
  k.title = titleOf(markdown, "Case " + k.host);
  k.report = markdown;
  // A failed store is only logged: the model's work is done and paid for, so the caller still gets
  // the report.
  auto stored = co_await store_->Add(*computer, std::move(k));
  if (!stored.has_value()) Logf("ai summary: case not stored: %s", stored.error().text().c_str());
  co_return answer(json{{"markdown", markdown}});
}

Task<HttpReply> AiService::translate(Call& c) {
  auto to = textMember(c.body, "to", 16, true);
  if (!to.has_value() || !isLangTag(*to)) co_return failure(400, kBad);
  auto texts = c.body.find("texts");
  // Too many texts are refused, not cut as in textList, because the answer must match the request
  // one to one.
  if (texts == c.body.end() || !texts->is_array() || texts->size() > kMaxTranslate) co_return failure(400, kBad);
  std::vector<std::string> list;
  for (const auto& t : *texts) {
    if (!t.is_string() || t.get<std::string>().size() > kLineLimit) co_return failure(400, kBad);
    list.push_back(t.get<std::string>());
  }
  // Nothing to translate is a success that uses neither a place nor allowance.
  if (list.empty()) co_return answer(json{{"texts", json::array()}});
  // The texts are sent as JSON, which keeps their borders clear even when one contains line
  // breaks.
  json messages = json::array({system(Prompts::Fill(prompts_.Get("translate"), {{"to", *to}})),
                               json{{"role", "user"}, {"content", dumpJson(json{{"texts", list}})}}});
  auto r = co_await ask(c, std::move(messages));
  if (!r.reply) co_return failure(r.failure.status, r.failure.code);
  // The expected count is passed along; an answer that does not fit it is rejected, since
  // translations could otherwise land beside the wrong lines.
  auto out = ParseTranslation(r.reply->content, list.size());
  if (!out) {
    Logf("ai translate: the model's answer does not hold %zu texts", list.size());
    co_return failure(502, kFailed);
  }
  co_return answer(json{{"texts", *out}});
}

Task<HttpReply> AiService::selfhelp(Call& c) {
  if (c.op == "check") {
    auto list = co_await store_->List(c.computer, 1);
    if (!list.has_value()) {
      Logf("ai selfhelp: %s", list.error().text().c_str());
      co_return failure(500, kFailed);
    }
    const SysTime now = now_();
    bool allowed = quota_.HasLeft(c.computer, now);
    if (allowed && sharedQuota_ != nullptr) {
      std::string computer = c.computer;
      allowed = co_await sharedQuota_->HasLeft(std::move(computer), now);
    }
    const bool history = !list->empty();
    co_return answer(json{{"history", history}, {"allowed", allowed}});
  }
  if (!c.op.empty() && c.op != "ask") co_return failure(400, kBad);
  auto text = textMember(c.body, "text", kTextLimit, true);
  auto image = imageMember(c.body, "image");
  if (!text.has_value() || TrimSpace(*text).empty() || !image.has_value()) co_return failure(400, kBad);
  auto cases = co_await store_->List(c.computer, kSelfhelpCases);
  if (!cases.has_value()) {
    Logf("ai selfhelp: %s", cases.error().text().c_str());
    co_return failure(500, kFailed);
  }
  std::string prompt = Prompts::Fill(prompts_.Get("selfhelp"), {{"lang", c.lang}});
  if (!cases->empty()) {
    prompt += "\n\nEarlier support cases of this computer, newest first:\n";
    for (const auto& k : *cases) {
      prompt += "\n### " + k.title + StrFormat(" (recorded %lld ms after 1970)\n", static_cast<long long>(k.timeMs)) +
                CleanText(k.report, 4000) + "\n";
    }
  }
  json parts = json::array({textPart(*text)});
  if (!image->empty()) parts.push_back(imagePart(*image));
  json messages = json::array({system(prompt), json{{"role", "user"}, {"content", parts}}});
  auto r = co_await ask(c, std::move(messages));
  if (!r.reply) co_return failure(r.failure.status, r.failure.code);
  SelfhelpAnswer a = ParseSelfhelp(r.reply->content, !cases->empty());
  if (a.answer.empty()) co_return failure(502, kFailed);
  co_return answer(json{{"answer", a.answer}, {"from_history", a.fromHistory}});
}

Task<HttpReply> AiService::scam(Call& c) {
  auto texts = textList(c.body, "texts", kMaxScamLines, kLineLimit);
  if (!texts.has_value() || texts->empty()) co_return failure(400, kBad);
  std::string lines = "Lines the remote person wrote, oldest first:\n";
  // Numbering starts at 1 after the cut: of 9 lines sent, the last 6 are kept and appear as 1 to
  // 6.
  for (size_t i = 0; i < texts->size(); i++) lines += StrFormat("%zu. ", i + 1) + CleanText((*texts)[i], kLineLimit) + "\n";
  json messages = json::array({system(Prompts::Fill(prompts_.Get("scam"), {{"lang", c.lang}})),
                               json{{"role", "user"}, {"content", lines}}});
  auto r = co_await ask(c, std::move(messages));
  if (!r.reply) co_return failure(r.failure.status, r.failure.code);
  auto v = ParseScam(r.reply->content);
  // An answer without a recognised risk becomes an error; no default is chosen that might read as
  // a verdict.
  if (!v) {
    Logf("ai scam: the model's answer holds no allowed risk");
    co_return failure(502, kFailed);
  }
  co_return answer(json{{"risk", v->risk}, {"reason", v->reason}});
}

}  // namespace corvane::rendezvous::ai
