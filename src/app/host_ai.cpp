// The host service's chat line from the host user, the AI relay to the rendezvous server's AI service,
// and the scam check of the viewer's chat lines.
#include <algorithm>
#include <limits>

#include "app/host_service.h"
#include "core/json_limits.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/http_client.h"

namespace corvane {

namespace {

constexpr size_t kViewerLinesChecked = 6;
constexpr const char* kOfflineBody = "{\"code\":\"net.offline\"}";

// Answers may be as large as the relay reads; only their nesting is bounded here.
size_t anyLength(std::string_view) { return std::numeric_limits<size_t>::max(); }

HostService::AIReply offline() { return HostService::AIReply{0, kOfflineBody}; }

}  // namespace

void HostService::SendChat(const std::string& sid, const std::string& text) {
  if (text.empty() || text.size() > kMaxChatLine) return;
  std::shared_ptr<SessionHandle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    h = it->second.handle;
  }
  if (h) h->SendChat(text);
  AddChat(sid, "me", text, "", opts_.clock.unixNow());
}

std::vector<std::string> HostService::recentViewerLinesLocked(const std::string& sid) const {
  std::vector<std::string> out;
  auto it = chats_.find(sid);
  if (it == chats_.end() || !it->second.is_array()) return out;
  for (const auto& m : it->second) {
    if (m.value("from", std::string()) != "admin") continue;
    out.push_back(m.value("orig", std::string()));
  }
  if (out.size() > kViewerLinesChecked) out.erase(out.begin(), out.end() - kViewerLinesChecked);
  return out;
}

void HostService::startScamCheck(const std::string& sid, std::vector<std::string> texts) {
  auto self = weak_from_this().lock();
  if (!self) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& sc = scam_[sid];
    if (sc.running >= kMaxScamChecksPerSession) {
      sc.again = true;
      return;
    }
    sc.running++;
  }
  Spawn(opts_.ex, scamCheck(self, sid, std::move(texts)), "scam check");
}

Task<void> HostService::scamCheck(std::shared_ptr<HostService> self, std::string sid, std::vector<std::string> texts) {
  nlohmann::json body;
  body["texts"] = texts;
  body["lang"] = self->opts_.cfg->Lang();
  nlohmann::json answer;
  // Tasks are made outside co_await expressions (g++ 12 coroutine temporaries: see core/async.h).
  auto relay = self->RelayAI("scam", "", std::move(body), &answer);
  AIReply r = co_await std::move(relay);
  if (r.status == 200 && answer.is_object()) {
    auto risk = answer.find("risk");
    if (risk != answer.end() && risk->is_string() && risk->get<std::string>() == "high") {
      auto reason = answer.find("reason");
      std::string why = reason != answer.end() && reason->is_string() ? reason->get<std::string>() : std::string();
      self->addAlert(sid, "scamchat", why, true);
    }
  }

  // A line that found every slot taken is checked now, with the lines as they stand.
  std::vector<std::string> again;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->scam_.find(sid);
    if (it == self->scam_.end()) co_return;  // the session ended
    it->second.running--;
    if (it->second.again && self->aiOn_) {
      it->second.again = false;
      again = self->recentViewerLinesLocked(sid);
    }
    if (it->second.running == 0 && !it->second.again) self->scam_.erase(it);
  }
  if (!again.empty()) self->startScamCheck(sid, std::move(again));
}

Task<HostService::AIReply> HostService::RelayAI(std::string kind, std::string op, std::optional<nlohmann::json> body,
                                                nlohmann::json* answer) {
  const std::string server = opts_.cfg->Server();
  nlohmann::json req = body && body->is_object() ? std::move(*body) : nlohmann::json::object();
  // The fingerprint record replaces whatever the caller put under "fp".
  req["fp"] = nlohmann::json::parse(opts_.fingerprint().dump(), nullptr, false);
  std::string payload = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req = nullptr;  // a page's request may hold pictures of several MiB

  std::string url = HttpBase(server) + "/api/ai/" + kind;
  if (!op.empty()) url += "?op=" + QueryEscape(op);

  HttpGetOptions hopts;
  hopts.timeout = opts_.aiTimeout;
  // The service counts calls by the computer the server registered: the code and token it issued
  // prove that the fingerprint is ours. The token is a secret, so no redirect may carry it elsewhere.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!code_.empty() && !token_.empty()) {
      hopts.headers.emplace_back("X-HV-Code", code_);
      hopts.headers.emplace_back("X-HV-Host-Token", token_);
    }
  }
  hopts.maxRedirects = 0;
  auto post = HttpPost(url, "application/json", std::move(payload), hopts);
  auto posted = co_await std::move(post);
  if (!posted.has_value()) {
    Logf("ai %s: %s", kind.c_str(), posted.error().text().c_str());
    co_return offline();
  }
  auto& res = **posted;

  AIReply reply;
  reply.status = res.status();
  std::vector<uint8_t> buf(64 * 1024);
  while (reply.body.size() < opts_.aiAnswerLimit) {
    size_t want = std::min(buf.size(), opts_.aiAnswerLimit - reply.body.size());
    auto n = co_await res.Read(std::span<uint8_t>(buf.data(), want));
    if (!n.has_value()) {
      // A cut answer would reach the page as a success with half a JSON text: count it as no answer.
      Logf("ai %s: %s", kind.c_str(), n.error().text().c_str());
      co_return offline();
    }
    if (*n == 0) break;
    reply.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  res.Close();

  if (answer) {
    auto j = ParseBoundedJson(JsonBytes(reply.body), anyLength);
    if (!j.is_discarded()) *answer = std::move(j);
  }
  co_return reply;
}

}  // namespace corvane
