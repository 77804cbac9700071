// The update flow of the host service: periodic checks, the offered update in the host state, the
// download with progress, and running the installer.
#include "app/update_flow.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/host_service.h"
#include "core/log.h"
#include "core/sys.h"
#include "update/installer.h"

#ifndef CORVANE_UPDATE_URL_VALUE
#define CORVANE_UPDATE_URL_VALUE ""
#endif
#ifndef CORVANE_UPDATE_PUBKEY_VALUE
#define CORVANE_UPDATE_PUBKEY_VALUE ""
#endif

namespace corvane {

namespace fs = std::filesystem;

constexpr std::time_t kReopenWindowAge = 15 * 60;

nlohmann::ordered_json UpdateState::ToJson() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  if (!notes.empty()) j["notes"] = notes;
  j["stage"] = stage;
  j["pct"] = pct;
  if (!err.empty()) j["err"] = err;
  return j;
}

UpdateSource updateSource(const Getenv& env) {
  std::string url = CORVANE_UPDATE_URL_VALUE;
  std::string key = CORVANE_UPDATE_PUBKEY_VALUE;
  if (IsDevBuild()) {
    if (std::string v = env("HV_UPDATE_URL"); !v.empty()) url = v;
    if (std::string v = env("HV_UPDATE_PUBKEY"); !v.empty()) key = v;
  }
  return UpdateSource{url, Base64Decode(key).value_or(Bytes{})};
}

Status WriteReopenMarker(const std::string& dataDir, std::time_t now) {
  char when[64];
  std::tm tm = LocalTime(now);
  // RFC 3339: date, time and the numeric zone offset with a colon ("+01:00", "Z" for UTC is not used).
  // The offset is worked out here: strftime's %z is the zone's name on some systems.
  size_t n = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = UtcOffsetSeconds(now);
  long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];  // room for any long, though offsets stay within a day
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  std::string text = std::string(when, n) + zone;
  std::string path = Utf8String(Utf8Path(dataDir) / kReopenMarker);
  return WriteFileReplacing(path, text, FileAccess::kShared, /*sync=*/false);
}

void RemoveReopenMarker(const std::string& dataDir) {
  RemoveFile(Utf8String(Utf8Path(dataDir) / kReopenMarker));
}

bool TakeReopenMarker(const std::string& dataDir, std::time_t now) {
  std::string path = Utf8String(Utf8Path(dataDir) / kReopenMarker);
  Result<std::time_t> written = ModifiedTime(path);
  if (!written.has_value()) return false;
  RemoveFile(path);
  return now - *written < kReopenWindowAge;
}

// ---------------------------------------------------------------------------------------------------
// HostService members.

Task<void> HostService::RunUpdateChecks(ContextPtr ctx) {
  // The source is fixed for the process: without an address there is nothing to check, ever.
  UpdateSource src = opts_.update.source ? opts_.update.source() : UpdateSource{};
  if (src.url.empty()) {
    Logf("update checks off: no update address configured");
    co_return;
  }
  Duration wait = opts_.update.firstCheck;
  for (;;) {
    Status slept = co_await opts_.clock.sleep(wait, ctx);
    if (!slept.has_value() || ctx->Done()) break;
    co_await checkUpdate(ctx);
    wait = opts_.update.interval;
  }
}

Task<void> HostService::checkUpdate(ContextPtr ctx) {
  UpdateSource src = opts_.update.source ? opts_.update.source() : UpdateSource{};
  if (src.url.empty()) co_return;
  auto checkCtx = ctx->WithTimeout(opts_.update.checkTimeout);
  auto found = co_await update::Check(checkCtx, src.url, src.key);
  checkCtx->Cancel();
  if (!found.has_value()) {
    Logf("update check: %s", found.error().text().c_str());
    co_return;
  }
  if (!update::Newer(found->version, kVersion)) co_return;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (upd_ && upd_->stage != "available" && upd_->stage != "error") co_return;  // under way
    fresh = !upd_ || upd_->version != found->version;
    updInfo_ = *found;
    upd_ = UpdateState{found->version, found->notes, "available", 0, ""};
  }
  if (fresh) Logf("update available: %s", found->version.c_str());
  notify();
}

void HostService::setUpdate(const std::string& stage, int pct, const std::string& err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!upd_) return;
    upd_->stage = stage;
    upd_->pct = pct;
    upd_->err = err;
  }
  notify();
}

void HostService::InstallUpdate() {
  update::Info info;
  bool busy = false;
  {
    // The checks and the change of stage happen under one lock, so two commands cannot both start.
    std::lock_guard<std::mutex> lock(mu_);
    if (!updInfo_ || !upd_) return;
    if (upd_->stage == "downloading" || upd_->stage == "installing") return;
    busy = !sessions_.empty();
    info = *updInfo_;
    upd_->stage = busy ? "error" : "downloading";
    upd_->pct = 0;
    upd_->err = busy ? "@upd.busy" : "";
  }
  notify();
  if (busy) return;
  Spawn(opts_.ex, downloadAndInstall(shared_from_this(), std::move(info)), "update download");
}

Task<void> HostService::downloadAndInstall(std::shared_ptr<HostService> self, update::Info info) {
  const UpdateOptions& uo = self->opts_.update;
  auto ctx = Context::Root(self->opts_.ex)->WithTimeout(uo.downloadTimeout);
  // Progress is pushed once per whole percent, not for every block.
  auto last = std::make_shared<int>(-1);
  update::Progress progress = [self, last](int64_t done, int64_t total) {
    if (total <= 0) return;
    int pct = static_cast<int>(std::min<int64_t>(done * 100 / total, 100));
    if (pct == *last) return;
    *last = pct;
    self->setUpdate("downloading", pct, "");
  };
  std::string dir = Utf8String(Utf8Path(uo.dataDir) / "update");
  auto installer = co_await update::Download(ctx, info, dir, progress);
  ctx->Cancel();
  if (!installer.has_value()) {
    Logf("update download: %s", installer.error().text().c_str());
    self->setUpdate("error", 0, installer.error().text());
    co_return;
  }

  Logf("installing update %s", info.version.c_str());
  self->setUpdate("installing", 100, "");
  const bool agent = ProcessHooks().agentMode;
  if (agent) {
    if (auto st = WriteReopenMarker(uo.dataDir, std::time(nullptr)); !st.has_value()) {
      Logf("update: %s", st.error().text().c_str());
    }
  }

  // The package tool may wait for the user's permission for minutes: a thread of its own, not the pool.
  Status st = Error(ErrCode::kFailedPrecondition, "update: no installer runner");
  if (uo.runInstaller) {
    auto done = std::make_shared<ConcurrentChannel<Status>>(self->opts_.ex, 1);
    std::thread([done, run = uo.runInstaller, path = *installer, sha = info.sha256] {
      done->try_send(boost::system::error_code{}, run(path, sha));
    }).detach();
    auto [ec, result] = co_await done->async_receive(kUseAwaitable);
    st = ec ? Status(Error(ErrCode::kInternal, "update: " + ec.message())) : result;
  }
  if (!st.has_value()) {
    Logf("update install: %s", st.error().text().c_str());
    if (agent) RemoveReopenMarker(uo.dataDir);
    self->setUpdate("error", 0, st.error().text());
    co_return;
  }
  // The state stays "installing": the new program replaces this one.
  if (uo.afterInstall) uo.afterInstall();
}

}  // namespace corvane
