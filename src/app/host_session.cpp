#include "app/host_session.h"

#include <algorithm>
#include <ctime>

#include "app/config.h"
#include "core/json_limits.h"
#include "core/log.h"
#include "video/frame_sink.h"
#include "video/stream_loop.h"

namespace corvane {

namespace {

using J = nlohmann::json;

// Typed getters that fail on a wrong JSON type and leave the field alone on null or absence.
bool getStr(const J& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool getBool(const J& j, const char* k, bool& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool getInt(const J& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;  // floats and other types do not decode into an integer field
}
bool getU32(const J& j, const char* k, uint32_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return false;
  uint64_t v = it->get<uint64_t>();
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}
bool getStrList(const J& j, const char* k, std::vector<std::string>& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return true;
}

// A display record with its keys in the documented order.
nlohmann::ordered_json displayJson(const Display& d) {
  nlohmann::ordered_json j;
  j["index"] = d.index;
  j["name"] = d.name;
  j["x"] = d.x;
  j["y"] = d.y;
  j["w"] = d.w;
  j["h"] = d.h;
  j["primary"] = d.primary;
  return j;
}

Task<Status> sendClip(std::shared_ptr<Secure> sec, std::string text) {
  std::string body = ClipMessage(text);
  co_return co_await sec->Send(kKindJSON, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace

std::optional<Ctrl> Ctrl::Decode(std::span<const uint8_t> body) {
  J j = ParseBoundedJson(body, SessionJsonLimit);
  if (j.is_discarded()) return std::nullopt;
  Ctrl c;
  bool ok = getStr(j, "t", c.t) && getInt(j, "x", c.x) && getInt(j, "y", c.y) && getInt(j, "b", c.b) &&
            getStr(j, "a", c.a) && getInt(j, "dx", c.dx) && getInt(j, "dy", c.dy) && getStr(j, "code", c.code) &&
            getInt(j, "kc", c.kc) && getBool(j, "down", c.down) && getU32(j, "seq", c.seq) &&
            getInt(j, "index", c.index) && getInt(j, "quality", c.quality) && getInt(j, "fps", c.fps) &&
            getInt(j, "req", c.req) && getStr(j, "path", c.path) && getStrList(j, "paths", c.paths) &&
            getStr(j, "dest", c.dest) && getStr(j, "job", c.job) && getStrList(j, "keys", c.keys) &&
            getStr(j, "text", c.text) && getBool(j, "h264", c.h264) && getBool(j, "on", c.on) &&
            getStr(j, "tr", c.tr) && getStr(j, "lang", c.lang);
  if (!ok) return std::nullopt;
  return c;
}

std::shared_ptr<HostSession> HostSession::newHostSession(std::string sid, std::string peer, std::string mode,
                                                         std::shared_ptr<Secure> sec, HostSessionHooks hooks,
                                                         ContextPtr parent) {
  return std::make_shared<HostSession>(std::move(sid), std::move(peer), std::move(mode), std::move(sec),
                                       std::move(hooks), parent->Child());
}

HostSession::HostSession(std::string sid, std::string peer, std::string mode, std::shared_ptr<Secure> sec,
                         HostSessionHooks hooks, ContextPtr ctx)
    : stream(std::make_shared<StreamSettings>(ctx->executor())),
      sid_(std::move(sid)),
      peer_(std::move(peer)),
      mode_(std::move(mode)),
      since_(static_cast<long long>(::time(nullptr))),
      sec_(std::move(sec)),
      hooks_(std::move(hooks)),
      ctx_(std::move(ctx)) {
  if (hooks_.input) input_ = std::make_unique<SessionInput>(hooks_.input, hooks_.inputOptions);
  files_ = makeTransfers();
}

Task<void> HostSession::releaseInputs() {
  if (!input_) co_return;
  auto area = StreamedDisplay(displays_, stream->display.load());
  co_await input_->releaseInputs(area);
}

Task<void> HostSession::sendJSON(const nlohmann::ordered_json& j) {
  std::string text = j.dump();
  (void)co_await sec_->Send(kKindJSON, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Task<void> HostSession::run() {
  auto self = shared_from_this();
  auto ex = ctx_->executor();
  if (hooks_.displays) displays_ = hooks_.displays();

  nlohmann::ordered_json info;
  info["t"] = "info";
  info["hostname"] = hooks_.hostname ? hooks_.hostname() : "";
  info["os"] = hooks_.os;
  info["displays"] = nlohmann::ordered_json::array();
  for (const auto& d : displays_) info["displays"].push_back(displayJson(d));
  info["version"] = kVersion;
  info["mode"] = mode_;
  info["lang"] = lang;
  co_await sendJSON(info);

  if (hooks_.clipboard) {
    ClipSync::SendFn send = [sec = sec_](std::string text) { return sendClip(sec, std::move(text)); };
    clip = co_await ClipSync::newClipSync(hooks_.clipboard, std::move(send));
    Spawn(ex, clip->run(ctx_), "clipboard sync");
  }

  if (hooks_.newCapturer && !displays_.empty()) {
    StreamParams p;
    p.sid = sid_;
    p.displays = displays_;
    p.settings = stream;
    p.sink = std::make_shared<ChannelSink<Secure>>(sec_);
    p.ctx = ctx_;
    p.newCapturer = hooks_.newCapturer;
    if (hooks_.h264Available) p.h264Available = hooks_.h264Available;
    Spawn(ex, streamLoop(std::move(p)), "stream loop");
  }
  if (hooks_.guardLoop) Spawn(ex, hooks_.guardLoop(self), "guard loop");

  Error endErr;
  while (true) {
    sec_->Conn().SetReadDeadline(Clock::now() + recvTimeout);
    auto m = co_await sec_->Recv();
    if (!m.has_value()) {
      endErr = m.error();
      break;
    }
    if (m->kind == kKindJSON) {
      co_await handleJSON(m->payload);
    } else if (m->kind == kKindFileData) {
      co_await files_->HandleData(std::move(m->payload));
    }
  }
  if (!ctx_->Done()) Logf("session %s ended: %s", ShortSid(sid_).c_str(), endErr.text().c_str());
  files_->AbortAll();
  co_await releaseInputs();
  close();
}

void HostSession::close() {
  ctx_->Cancel();
  (void)sec_->Close();
}

Task<void> HostSession::kick() {
  auto self = shared_from_this();
  // (Built outside the co_await: g++ 12 miscompiles braced JSON with string literals in coroutines.)
  nlohmann::ordered_json bye;
  bye["t"] = "bye";
  co_await sendJSON(bye);
  close();
}

Task<void> HostSession::sendGuard(bool hidden, std::string reason) {
  nlohmann::ordered_json g;
  g["t"] = "guard";
  g["hidden"] = hidden;
  g["reason"] = reason;
  co_await sendJSON(g);
}

void HostSession::Kick() { Spawn(ctx_->executor(), kick(), "session kick"); }

void HostSession::SendChat(const std::string& text) {
  nlohmann::ordered_json m;
  m["t"] = "chat";
  m["text"] = text;
  m["lang"] = lang;
  auto send = [](std::shared_ptr<HostSession> self, nlohmann::ordered_json j) -> Task<void> { co_await self->sendJSON(j); };
  Spawn(ctx_->executor(), send(shared_from_this(), std::move(m)), "session chat");
}

Task<void> HostSession::handleJSON(std::span<const uint8_t> body) {
  auto dec = Ctrl::Decode(body);
  if (!dec) co_return;
  const Ctrl& c = *dec;
  if (stream->hidden.load() && (c.t == "k" || c.t == "m" || c.t == "text" || c.t == "combo")) co_return;
  if (c.t.empty() || c.t.size() > 9) co_return;

  if (c.t == "ping") {
    nlohmann::ordered_json pong;
    pong["t"] = "pong";
    co_await sendJSON(pong);
  } else if (c.t == "ack") {
    stream->Ack(c.seq);
  } else if (c.t == "caps") {
    stream->Caps(c.h264);
  } else if (c.t == "display") {
    stream->SelectDisplay(c.index, displays_.size());
  } else if (c.t == "quality") {
    stream->SetQuality(c.quality, c.fps);
  } else if (c.t == "refresh" || c.t == "keyframe") {
    stream->RequestFull();
  } else if (c.t == "m") {
    if (input_) {
      MouseInput mi{c.a, c.x, c.y, c.b, c.dx, c.dy};
      auto area = StreamedDisplay(displays_, stream->display.load());
      co_await input_->handleMouse(std::move(mi), area);
    }
  } else if (c.t == "k") {
    if (input_) co_await input_->handleKey(c.code, c.kc, c.down);
  } else if (c.t == "combo") {
    if (input_) co_await input_->sendCombo(c.keys);
  } else if (c.t == "text") {
    if (input_ && c.text.size() <= 5000) co_await input_->typeText(c.text);
  } else if (c.t == "release") {
    co_await releaseInputs();
  } else if (c.t == "chat") {
    // Lines longer than the host's own limit are refused, whichever of the two texts is long.
    if (c.text.size() > kChatLineLimit || c.tr.size() > kChatLineLimit) {
      Logf("session %s: chat line of %zu bytes refused (limit %zu)", ShortSid(sid_).c_str(),
           std::max(c.text.size(), c.tr.size()), kChatLineLimit);
    } else if (onChat && !c.text.empty()) {
      ChatMsgIn m;
      m.from = "admin";
      m.text = c.tr.empty() ? c.text : c.tr;
      m.orig = c.text;
      m.time = static_cast<long long>(::time(nullptr));
      onChat(m);
    }
  } else if (c.t == "clip") {
    if (clip) (void)co_await clip->apply(c.text);
  } else if (c.t == "clipboard") {
    if (clip) clip->enabled.store(c.on);
  } else if (c.t == "ls" || c.t == "upload" || c.t == "download" || c.t == "fx") {
    co_await handleFiles(c, body);
  }
}

}  // namespace corvane
