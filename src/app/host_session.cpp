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

// Both arguments are taken by value so that the coroutine frame owns them until the send has
// finished.
Task<Status> sendClip(std::shared_ptr<Secure> sec, std::string text) {
  std::string body = ClipMessage(text);
  co_return co_await sec->Send(kKindJSON, JsonBytes(body));
}

}  // namespace

std::shared_ptr<HostSession> HostSession::newHostSession(std::string sid, std::string peer, std::string mode,
                                                         std::shared_ptr<Secure> sec, HostSessionHooks hooks,
                                                         ContextPtr parent) {
  // The session gets a child context, so close ends this session's tasks and leaves the parent
  // running.
  return std::make_shared<HostSession>(std::move(sid), std::move(peer), std::move(mode), std::move(sec),
                                       std::move(hooks), parent->Child());
}

// stream reads the executor from the parameter ctx, so it must be initialised before ctx_ takes
// that pointer by move.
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
  // Without an input hook input_ stays null, and each input path tests for that: such a session
  // can be watched but not controlled.
  if (hooks_.input) input_ = std::make_unique<SessionInput>(hooks_.input, hooks_.inputOptions);
  files_ = makeTransfers();
}

Task<void> HostSession::releaseInputs() {
  if (!input_) co_return;
  auto area = StreamedDisplay(displays_, stream->display.load());
  co_await input_->releaseInputs(area);
}

Task<Status> HostSession::sendJSON(const nlohmann::ordered_json& j) {
  Status st = co_await sec_->SendJSON(j);
  // A value that cannot be encoded is a fault of this program, worth a line; link errors end the
  // session through the receive loop.
  if (!st.has_value() && st.error().is(ErrCode::kInvalidArgument)) {
    Logf("session %s: message not sent: %s", ShortSid(sid_).c_str(), st.error().text().c_str());
  }
  co_return st;
}

Task<void> HostSession::run() {
  auto self = shared_from_this();
  auto ex = ctx_->executor();
  // The watch first, so that no change between the first list and the watch goes unseen.
  auto displaysChanged = std::make_shared<Signal>(ex);
  std::shared_ptr<DisplayWatch> watch;
  if (hooks_.watchDisplays && hooks_.displays)
    watch = hooks_.watchDisplays([displaysChanged] { displaysChanged->Notify(); });
  if (hooks_.displays) displays_ = hooks_.displays();
  co_await sendInfo();

  if (hooks_.clipboard) {
    ClipSync::SendFn send = [sec = sec_](std::string text) { return sendClip(sec, std::move(text)); };
    ClipSync::Options copts;
    std::weak_ptr<HostSession> weak = self;
    copts.onAvailable = [weak](bool ok) {
      if (auto s = weak.lock()) Spawn(s->ctx_->executor(), s->sendClipState(ok), "clipboard state");
    };
    clip = co_await ClipSync::newClipSync(hooks_.clipboard, std::move(send), std::move(copts));
    if (!clip->available()) co_await sendClipState(false);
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
    if (hooks_.pictureCheck) p.newPictureCheck = hooks_.pictureCheck(self);
    if (hooks_.h264Available) p.h264Available = hooks_.h264Available;
    p.adaptive = hooks_.adaptiveCodec;
    Spawn(ex, streamLoop(std::move(p)), "stream loop");
  }
  if (hooks_.guardLoop) Spawn(ex, hooks_.guardLoop(self), "guard loop");
  if (watch) Spawn(ex, followDisplays(displaysChanged, watch), "display watch");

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

Task<void> HostSession::sendInfo() {
  sess::Info info;
  if (hooks_.hostname) info.hostname = hooks_.hostname();
  info.os = hooks_.os;
  info.displays = displays_;
  info.version = kVersion;
  info.mode = mode_;
  info.lang = lang;
  // Named before the co_await (g++ 12 coroutine temporaries: see core/async.h).
  const nlohmann::ordered_json infoMsg = sess::ToJson(info);
  (void)co_await sendJSON(infoMsg);
}

Task<void> HostSession::followDisplays(std::shared_ptr<Signal> changed, std::shared_ptr<DisplayWatch> watch) {
  auto self = shared_from_this();
  while (!ctx_->Done()) {
    co_await (changed->Wait() || ctx_->Wait());
    if (ctx_->Done()) break;
    std::vector<Display> now = hooks_.displays();
    if (now.empty() || now == displays_) continue;
    Logf("session %s: displays changed (%zu now)", ShortSid(sid_).c_str(), now.size());
    displays_ = now;
    stream->SetDisplays(std::move(now));
    co_await sendInfo();
  }
  watch.reset();  // joins the watch's thread, here rather than on whichever thread drops the last copy
}

void HostSession::close() {
  // Cancelling comes first, so that run, woken by the failing receive, already sees the context as
  // done. After a kick both kick and run come through here.
  ctx_->Cancel();
  (void)sec_->Close();
}

Task<void> HostSession::kick() {
  auto self = shared_from_this();
  const nlohmann::ordered_json bye = sess::ToJson(sess::Bye{});
  (void)co_await sendJSON(bye);
  close();
}

Task<void> HostSession::sendClipState(bool ok) {
  sess::ClipState m;
  m.ok = ok;
  const nlohmann::ordered_json msg = sess::ToJson(m);
  (void)co_await sendJSON(msg);
}

Task<void> HostSession::sendGuard(bool hidden, std::string reason) {
  sess::Guard g;
  // This only informs the viewer; the input block in handleJSON depends on stream->hidden, which
  // is not changed here.
  g.hidden = hidden;
  g.reason = std::move(reason);
  const nlohmann::ordered_json guardMsg = sess::ToJson(g);
  (void)co_await sendJSON(guardMsg);
}

// Returns at once; the goodbye and the close happen later on the session's executor.
void HostSession::Kick() { Spawn(ctx_->executor(), kick(), "session kick"); }

void HostSession::SendChat(const std::string& text) {
  sess::HostChat m;
  m.text = text;
  m.lang = lang;
  // The session and the message are passed as arguments because the coroutine may outlive this
  // call, the lambda object and the caller's text.
  auto send = [](std::shared_ptr<HostSession> self, nlohmann::ordered_json j) -> Task<void> {
    (void)co_await self->sendJSON(j);
  };
  Spawn(ctx_->executor(), send(shared_from_this(), sess::ToJson(m)), "session chat");
}

Task<void> HostSession::handleJSON(std::span<const uint8_t> body) {
  auto dec = sess::DecodeFromViewer(body);
  // A message that cannot be decoded is dropped and the session goes on.
  if (!dec) co_return;
  sess::FromViewer& msg = *dec;
  const bool inputMsg = std::holds_alternative<sess::Key>(msg) || std::holds_alternative<sess::Mouse>(msg) ||
                        std::holds_alternative<sess::TypeText>(msg) || std::holds_alternative<sess::Combo>(msg);
  // While the screen is hidden, keys, mouse, combos and typed text are discarded. Release is not
  // among them, so what was pressed before can still be let go.
  if (stream->hidden.load() && inputMsg) co_return;

  if (std::holds_alternative<sess::Ping>(msg)) {
    const nlohmann::ordered_json pong = sess::ToJson(sess::Pong{});
    (void)co_await sendJSON(pong);
  } else if (auto* ack = std::get_if<sess::Ack>(&msg)) {
    stream->Ack(ack->seq);
  } else if (auto* caps = std::get_if<sess::Caps>(&msg)) {
    stream->Caps(caps->h264);
  } else if (auto* sel = std::get_if<sess::SelectDisplay>(&msg)) {
    stream->SelectDisplay(sel->index, displays_.size());
  } else if (auto* q = std::get_if<sess::Quality>(&msg)) {
    stream->SetQuality(q->quality, q->fps);
  } else if (std::holds_alternative<sess::Refresh>(msg)) {
    stream->RequestFull();
  } else if (auto* mouse = std::get_if<sess::Mouse>(&msg)) {
    if (input_) {
      MouseInput mi{mouse->a, mouse->x, mouse->y, mouse->b, mouse->dx, mouse->dy};
      // Looked up for each event, because the viewer may have switched displays since the last
      // one.
      auto area = StreamedDisplay(displays_, stream->display.load());
      co_await input_->handleMouse(std::move(mi), area);
    }
  } else if (auto* key = std::get_if<sess::Key>(&msg)) {
    if (input_) co_await input_->handleKey(key->code, key->kc, key->down);
  } else if (auto* combo = std::get_if<sess::Combo>(&msg)) {
    if (input_) co_await input_->sendCombo(combo->keys);
  } else if (auto* text = std::get_if<sess::TypeText>(&msg)) {
    // The limit is in bytes and the text is not shortened: 5000 bytes are typed, 5001 are dropped
    // whole.
    if (input_ && text->text.size() <= 5000) co_await input_->typeText(text->text);
  } else if (std::holds_alternative<sess::Release>(msg)) {
    co_await releaseInputs();
  } else if (auto* chat = std::get_if<sess::ViewerChat>(&msg)) {
    // Lines longer than the host's own limit are refused, whichever of the two texts is long.
    if (chat->text.size() > kChatLineLimit || chat->tr.size() > kChatLineLimit) {
      Logf("session %s: chat line of %zu bytes refused (limit %zu)", ShortSid(sid_).c_str(),
           std::max(chat->text.size(), chat->tr.size()), kChatLineLimit);
    } else if (onChat && !chat->text.empty()) {
      ChatMsgIn m;
      m.from = "admin";
      // The translation is shown when there is one: with text "Guten Tag" and tr "Good day",
      // m.text is "Good day" and m.orig "Guten Tag". Without one both hold the same text.
      m.text = chat->tr.empty() ? chat->text : chat->tr;
      m.orig = chat->text;
      m.time = static_cast<long long>(::time(nullptr));
      onChat(m);
    }
  } else if (auto* clipMsg = std::get_if<sess::Clip>(&msg)) {
    if (clip) (void)co_await clip->apply(clipMsg->text);
  } else if (auto* board = std::get_if<sess::Clipboard>(&msg)) {
    if (clip) clip->enabled.store(board->on);
  } else {
    // Every type without a branch above lands here, so a new message that has nothing to do with
    // files needs its own branch.
    co_await handleFiles(std::move(msg));
  }
}

}  // namespace corvane
