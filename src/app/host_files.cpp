// The host session's file messages: folder listings for the viewer's remote pane, uploads received
// into a folder of the host, downloads sent to the viewer, and the transfer protocol's peer rules
// (files/transfers.h).
#include "app/host_session.h"
#include "core/json_limits.h"
#include "core/log.h"
#include "files/listing.h"

namespace corvane {

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lists a folder on the worker pool and answers with "ls_r"; runs as its own task so that a slow
// folder does not hold up the receive loop.
Task<void> answerListing(std::shared_ptr<Secure> sec, int64_t req, std::string path) {
  // Listed and written as text on the worker: a big folder's text is the largest thing made here.
  auto job = [path, req] { return files::ListingReply("ls_r", req, files::List(path), kListingJsonLimit); };
  std::string text = co_await WorkerPool::Default().Run(std::move(job));
  (void)co_await sec->Send(kKindJSON, bytesOf(text));
}

Task<Status> sendFX(std::shared_ptr<Secure> sec, files::FX m) {
  std::string text = m.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  co_return co_await sec->Send(kKindJSON, bytesOf(text));
}

Task<void> noop() { co_return; }

// "a.txt", or "a.txt, b" for several paths: the last part of each, at most 200 bytes.
std::string selectionName(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    std::string base = p;
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    if (auto at = base.find_last_of("/\\"); at != std::string::npos && base.size() > 1) base = base.substr(at + 1);
    if (!out.empty()) out += ", ";
    out += base;
    if (out.size() > 200) {
      size_t cut = 200;  // at a character boundary
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
      out = out.substr(0, cut) + "…";
      break;
    }
  }
  return out;
}

}  // namespace

void HostSession::TransferReport::Update(const std::string& sid, TransferInfo t) {
  auto it = jobs.find(t.job);
  const bool first = it == jobs.end();
  if (!first && t.name.empty()) t.name = it->second.name;
  if (!first && t.total == 0) t.total = it->second.total;
  if (!first && it->second.done) return;           // an end is final
  if (first && t.name.empty() && !t.done) return;  // an incoming job is shown from its first file's name on
  if (first) {
    Logf("session %s: %s file transfer %s started: %s", ShortSid(sid).c_str(), t.dir == "in" ? "incoming" : "outgoing",
         t.job.c_str(), t.name.c_str());
  }
  if (t.done) {
    if (t.err.empty()) {
      Logf("session %s: file transfer %s done: %s (%lld bytes)", ShortSid(sid).c_str(), t.job.c_str(), t.name.c_str(),
           t.bytes);
    } else {
      Logf("session %s: file transfer %s failed: %s", ShortSid(sid).c_str(), t.job.c_str(), t.err.c_str());
    }
  }
  jobs[t.job] = t;
  if (sink) sink(t);
}

std::shared_ptr<files::Transfers> HostSession::makeTransfers() {
  std::shared_ptr<Secure> sec = sec_;
  files::TransferHooks h;
  h.sendFX = [sec](const files::FX& m) { return sendFX(sec, m); };
  h.onWriteError = [](const std::string& job, const Error& e) {
    Logf("file write (job %s): %s", job.c_str(), e.text().c_str());
  };
  // The receiver's progress of incoming jobs (dir "down" as the viewer calls it). A sending job the
  // viewer stopped ("up") is reported by its own end.
  h.toPage = [report = transfers_, sid = sid_](const files::Progress& p) -> Task<void> {
    if (p.dir == "down") {
      TransferInfo t;
      t.job = p.job;
      t.dir = "in";
      t.name = p.name;
      t.bytes = p.bytes;
      t.total = p.total;
      t.done = p.done;
      t.err = p.err;
      report->Update(sid, std::move(t));
    }
    co_return;
  };
  return files::Transfers::Create(ctx_->executor(), std::move(h));
}

Task<void> HostSession::handleFiles(sess::FromViewer msg) {
  if (auto* ls = std::get_if<sess::ListFolder>(&msg)) {
    Spawn(ctx_->executor(), answerListing(sec_, ls->req, ls->path), "remote listing");
  } else if (auto* up = std::get_if<sess::Upload>(&msg)) {
    Status st = co_await files_->Expect(up->job, up->dest);
    if (!st.has_value()) {
      files::FX e;
      e.op = "error";
      e.job = up->job;
      e.err = st.error().text();
      (void)co_await sendFX(sec_, e);
    }
  } else if (auto* down = std::get_if<sess::Download>(&msg)) {
    std::shared_ptr<Secure> sec = sec_;
    files::JSONSender json = [sec](const files::FX& m) { return sendFX(sec, m); };
    files::DataSender data = [sec](std::span<const uint8_t> b) { return sec->Send(kKindFileData, b); };
    std::string job = down->job;
    TransferInfo start;
    start.job = job;
    start.dir = "out";
    start.name = selectionName(down->paths);
    transfers_->Update(sid_, start);
    auto sent = std::make_shared<long long>(0);
    files::ProgressFn progress = [report = transfers_, sid = sid_, start, sent](int64_t bytes, int64_t total,
                                                                                const std::string&) {
      *sent = bytes;
      TransferInfo t = start;
      t.bytes = bytes;
      t.total = total;
      report->Update(sid, std::move(t));
    };
    files::Transfers::EndFn onEnd = [job, report = transfers_, sid = sid_, start, sent](Status st, bool cancelled) {
      if (!st.has_value() && !cancelled) Logf("download job %s: %s", job.c_str(), st.error().text().c_str());
      TransferInfo t = start;
      t.bytes = *sent;
      t.done = true;
      if (cancelled)
        t.err = "@fx.cancelled";
      else if (!st.has_value())
        t.err = st.error().text();
      report->Update(sid, std::move(t));
      return noop();
    };
    files_->StartSend(ctx_, down->job, down->paths, std::move(json), std::move(data), std::move(progress),
                      std::move(onEnd));
  } else if (auto* fx = std::get_if<files::FX>(&msg)) {
    co_await files_->HandleFX(std::move(*fx));
  }
}

}  // namespace corvane
