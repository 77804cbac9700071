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

}  // namespace

std::shared_ptr<files::Transfers> HostSession::makeTransfers() {
  std::shared_ptr<Secure> sec = sec_;
  files::TransferHooks h;
  h.sendFX = [sec](const files::FX& m) { return sendFX(sec, m); };
  h.onWriteError = [](const std::string& job, const Error& e) {
    Logf("file write (job %s): %s", job.c_str(), e.text().c_str());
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
    files::Transfers::EndFn onEnd = [job](Status st, bool cancelled) {
      if (!st.has_value() && !cancelled) Logf("download job %s: %s", job.c_str(), st.error().text().c_str());
      return noop();
    };
    files_->StartSend(ctx_, down->job, down->paths, std::move(json), std::move(data), nullptr, std::move(onEnd));
  } else if (auto* fx = std::get_if<files::FX>(&msg)) {
    co_await files_->HandleFX(std::move(*fx));
  }
}

}  // namespace corvane
