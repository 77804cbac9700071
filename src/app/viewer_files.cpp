// The viewer bridge's file messages: listings of the viewer's own folders, uploads to the host,
// downloads received from it, cancels, and the transfer protocol's peer rules (files/transfers.h).
#include "app/viewer.h"
#include "app/session_msg.h"
#include "core/json_limits.h"
#include "core/log.h"
#include "files/listing.h"

namespace corvane {

namespace {

std::string dumpJSON(const nlohmann::ordered_json& j) {
  // File names are bytes; one that is not UTF-8 is shown with replacement characters.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Task<Status> sendOn(std::shared_ptr<Secure> sec, nlohmann::ordered_json j) {
  std::string text = dumpJSON(j);
  co_return co_await sec->Send(kKindJSON, bytesOf(text));
}

Task<void> sendAndForget(std::shared_ptr<Secure> sec, nlohmann::ordered_json j) {
  (void)co_await sendOn(std::move(sec), std::move(j));
}

// Sends on the bridge's current link ("not connected" between links).
Task<Status> sendCurrent(std::weak_ptr<ViewerBridge> weak, nlohmann::ordered_json j) {
  auto self = weak.lock();
  if (!self) co_return Unavailable("not connected");
  auto [sec, cctx] = self->cur();
  if (!sec) co_return Unavailable("not connected");
  co_return co_await sendOn(sec, std::move(j));
}

Task<void> toPage(std::weak_ptr<ViewerBridge> weak, files::Progress p) {
  auto self = weak.lock();
  if (!self) co_return;
  auto j = p.ToJson();
  co_await self->uiText(j);
}

Task<void> noProgress() { co_return; }

// Errors of the sealed channel (as opposed to file errors, which carry the system's text).
bool linkError(const Error& e) {
  return e.is(ErrCode::kClosed) || e.is(ErrCode::kDeadlineExceeded) || e.is(ErrCode::kUnavailable) ||
         e.is(ErrCode::kCancelled) || e.is(ErrCode::kDataLoss);
}

files::Progress progressOf(const std::string& job, const std::string& dir, int64_t bytes, int64_t total, bool done,
                           const std::string& err, const std::string& name) {
  files::Progress p;
  p.job = job;
  p.dir = dir;
  p.name = name;
  p.bytes = bytes;
  p.total = total;
  p.done = done;
  p.err = err;
  return p;
}

// Coroutine arguments are built in named variables first
// (g++ 12 coroutine temporaries: see core/async.h).
Task<void> pageProgress(std::weak_ptr<ViewerBridge> weak, files::Progress p) { co_await toPage(weak, std::move(p)); }

Task<void> answerListing(std::weak_ptr<ViewerBridge> weak, int64_t req, std::string path) {
  auto job = [path, req] { return files::ListingReply("lls_r", req, files::List(path), kListingJsonLimit); };
  std::string text = co_await WorkerPool::Default().Run(std::move(job));
  auto self = weak.lock();
  if (!self) co_return;
  (void)co_await self->uiRaw(bytesOf(text));
}

// The page's message members; false when one has the wrong type.
struct UIMsg {
  int64_t req = 0;
  std::string path, dest, job;
  std::vector<std::string> paths;
};
bool decodeUIMsg(const nlohmann::json& j, UIMsg& m) {
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("req"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    m.req = it->get<int64_t>();
  }
  if (auto it = j.find("paths"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_string()) return false;
      m.paths.push_back(e.get<std::string>());
    }
  }
  return str("path", m.path) && str("dest", m.dest) && str("job", m.job);
}

}  // namespace

const std::shared_ptr<files::Transfers>& ViewerBridge::transfers() {
  if (!files_) {
    std::weak_ptr<ViewerBridge> weak = weak_from_this();
    files::TransferHooks h;
    h.sendFX = [weak](const files::FX& m) { return sendCurrent(weak, m.ToJson()); };
    h.toPage = [weak](const files::Progress& p) { return toPage(weak, p); };
    files_ = files::Transfers::Create(ctx_->executor(), std::move(h));
  }
  return files_;
}

Task<void> ViewerBridge::fileFromHost(uint8_t kind, Bytes body) {
  auto tr = transfers();
  if (kind == kKindFileData) {
    co_await tr->HandleData(std::move(body));
    co_return;
  }
  auto m = files::FX::Decode(body);
  if (m) co_await tr->HandleFX(std::move(*m));
}

Task<void> ViewerBridge::fileFromUI(const std::string& t, const nlohmann::json& j) {
  auto self = shared_from_this();
  std::weak_ptr<ViewerBridge> weak = self;
  UIMsg m;
  if (!decodeUIMsg(j, m)) co_return;
  auto tr = transfers();
  if (t == "lls") {
    Spawn(ctx_->executor(), answerListing(weak, m.req, m.path), "local listing");
  } else if (t == "upload") {
    co_await startUpload(m.job, m.paths, m.dest);
  } else if (t == "download") {
    Status st = co_await tr->Expect(m.job, m.dest);
    if (!st.has_value()) {
      files::Progress p = progressOf(m.job, "down", 0, 0, true, st.error().text(), "");
      co_await pageProgress(weak, std::move(p));
      co_return;
    }
    sess::Download req;
    req.job = m.job;
    req.paths = m.paths;
    const nlohmann::ordered_json d = sess::ToJson(req);
    Status sent = co_await sendCurrent(weak, d);
    if (!sent.has_value()) tr->Abort(m.job, "@conn.dropped");
  } else if (t == "cancel") {
    co_await tr->UserCancel(m.job);
  }
}

Task<void> ViewerBridge::startUpload(std::string job, std::vector<std::string> paths, std::string dest) {
  std::weak_ptr<ViewerBridge> weak = weak_from_this();
  // Named variables, not a structured binding: clang 14 cannot capture bindings in lambdas.
  auto link = cur();
  std::shared_ptr<Secure> sec = link.first;
  ContextPtr cctx = link.second;
  if (!sec) {
    files::Progress p = progressOf(job, "up", 0, 0, true, "@conn.dropped", "");
    co_await pageProgress(weak, std::move(p));
    co_return;
  }
  sess::Upload announced;
  announced.job = job;
  announced.dest = dest;
  const nlohmann::ordered_json u = sess::ToJson(announced);
  // Sent by the job's task once the job is registered: the host's answer (an "error" when it cannot
  // receive into dest) must find the upload.
  std::function<Task<void>()> announce = [sec, u] { return sendAndForget(sec, u); };

  auto lastTotal = std::make_shared<int64_t>(0);
  Executor ex = ctx_->executor();
  files::JSONSender json = [sec](const files::FX& m) { return sendOn(sec, m.ToJson()); };
  files::DataSender data = [sec](std::span<const uint8_t> b) { return sec->Send(kKindFileData, b); };
  files::ProgressFn progress = [weak, ex, job, lastTotal](int64_t sent, int64_t total, const std::string& rel) {
    *lastTotal = total;
    Spawn(ex, pageProgress(weak, progressOf(job, "up", sent, total, false, "", rel)), "upload progress");
  };
  // The last record of an upload: none after a cancel (the page or the host asked for it), "@fx.connLost"
  // when the link went away under it (a stuck row would otherwise keep its last progress), else the
  // result.
  files::Transfers::EndFn onEnd = [weak, job, lastTotal, cctx](Status st, bool cancelled) {
    bool linkLost = cctx->Done() || (!st.has_value() && linkError(st.error()));
    if (cancelled && !linkLost) return noProgress();
    std::string err = linkLost ? std::string("@fx.connLost") : st.has_value() ? std::string() : st.error().text();
    return pageProgress(weak, progressOf(job, "up", *lastTotal, *lastTotal, true, err, ""));
  };
  transfers()->StartSend(cctx, job, std::move(paths), std::move(json), std::move(data), std::move(progress),
                         std::move(onEnd), /*confirm=*/true, std::move(announce));
}

}  // namespace corvane
