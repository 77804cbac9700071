#include "files/transfers.h"

namespace corvane::files {

namespace {

FX errorFX(const std::string& job, const std::string& err) {
  FX e;
  e.op = "error";
  e.job = job;
  e.err = err;
  return e;
}

// Coroutines started from callbacks take their state as parameters (lambda captures would not outlive
// the first suspension).
Task<void> deliverProgress(std::weak_ptr<Transfers> weak, TransferHooks hooks, Progress p) {
  // The hooks are copies and would still be callable after Transfers is gone, so this check, made
  // once before the first suspension, drops late progress.
  if (weak.expired()) co_return;
  if (hooks.toPage) {
    Progress q = p;
    q.dir = "down";
    co_await hooks.toPage(q);
  }
  if (p.done && hooks.sendFX) {
    FX e = errorFX(p.job, p.err);
    // An empty err means the job succeeded, so the same message goes out as "ok"; with a non-empty
    // err it stays "error".
    if (p.err.empty()) e.op = "ok";
    (void)co_await hooks.sendFX(e);
  }
}

Task<void> sendErrorTo(TransferHooks hooks, std::string job, std::string err) {
  if (!hooks.sendFX) co_return;
  FX e = errorFX(job, err);
  (void)co_await hooks.sendFX(e);
}

// self is not used by name: it keeps the Transfers alive until the job has ended. The other
// parameters live in the coroutine frame for the same span.
Task<void> runSend(std::shared_ptr<Transfers> self, ContextPtr c, std::string job, std::vector<std::string> paths,
                   JSONSender sendJSON, DataSender sendData, ProgressFn progress, Transfers::EndFn onEnd,
                   std::function<void()> unregister, std::shared_ptr<Transfers::Verdict> verdict,
                   std::function<Task<void>()> first) {
  if (first) co_await first();
  Status st = co_await SendPaths(c, job, std::move(paths), std::move(sendJSON), std::move(sendData),
                                 std::move(progress));
  // Only a job that sent everything waits for an answer; a failed or cancelled one has its result
  // already. Once awaiting is set, HandleFX takes an "error" as the verdict instead of as an order
  // to cancel.
  if (verdict && st.has_value() && !c->Done()) {
    verdict->awaiting = true;
    // An "ok" may have arrived during sending, and then there is no wait. On timeout or
    // cancellation got stays false and st keeps the Ok of SendPaths, so onEnd can receive Ok
    // together with cancelled = true.
    if (!verdict->got) {
      asio::steady_timer timer(c->executor(), Transfers::kConfirmWait);
      (void)co_await (verdict->sig.Wait() || c->Wait() || timer.async_wait(asio::use_awaitable));
    }
    if (verdict->got) st = verdict->st;
  }
  // Read before the c->Cancel() below, after which a finished job could not be told from a
  // cancelled one.
  bool cancelled = c->Done();
  if (onEnd) co_await onEnd(st, cancelled);
  // Runs after onEnd, so Sending(job) still answers true while onEnd is at work.
  unregister();
  c->Cancel();
}



}  // namespace

size_t RecordCost(const FX& m) {
  return sizeof(FX) + m.op.size() + m.job.size() + m.rel.size() + m.err.size() + kRecordOverhead;
}

std::shared_ptr<Transfers> Transfers::Create(Executor ex, TransferHooks hooks, size_t budget) {
  auto t = std::make_shared<Transfers>(ex, std::move(hooks), budget);
  // The Receiver belongs to the Transfers, so a strong pointer in its callback would form a cycle
  // and neither would be freed. The callback is set here and not in the constructor because a weak
  // pointer exists only once make_shared has returned.
  std::weak_ptr<Transfers> weak = t;
  Executor e = ex;
  TransferHooks h = t->hooks_;
  t->rx_->OnProgress = [weak, e, h](const Progress& p) {
    Spawn(e, deliverProgress(weak, h, p), "file progress");
  };
  return t;
}

Transfers::Transfers(Executor ex, TransferHooks hooks, size_t budget)
    : ex_(ex), hooks_(std::move(hooks)), rx_(std::make_shared<Receiver>()),
      worker_(std::make_unique<FileWorker>(ex, budget)) {}

Task<Status> Transfers::onWorker(std::function<Status()> fn) {
  struct Slot {
    explicit Slot(Executor e) : sig(e) {}
    Signal sig;
    Status st;
  };
  auto slot = std::make_shared<Slot>(ex_);
  worker_->PostNow([slot, fn = std::move(fn)] {
    slot->st = fn();
    slot->sig.Notify();
  }, kRecordOverhead);
  co_await slot->sig.Wait();
  co_return slot->st;
}

Task<Status> Transfers::Expect(const std::string& job, const std::string& dest) {
  auto rx = rx_;
  std::function<Status()> fn = [rx, job, dest] { return rx->Expect(job, dest); };
  co_return co_await onWorker(std::move(fn));
}

Task<void> Transfers::Drain() {
  // An empty closure queued behind the others: when its result arrives, everything handed over
  // earlier has run.
  std::function<Status()> fn = [] { return Ok(); };
  (void)co_await onWorker(std::move(fn));
}

Task<void> Transfers::HandleFX(FX m) {
  if (m.op == "ok" || m.op == "error") {
    // A sending job that has sent everything takes the receiver's answer as its result.
    std::shared_ptr<Verdict> v;
    {
      std::lock_guard<std::mutex> lock(jobsMu_);
      auto it = verdicts_.find(m.job);
      if (it != verdicts_.end() && (m.op == "ok" || it->second->awaiting)) v = it->second;
    }
    if (v) {
      // The first answer decides; later ones (the receiver answers each message of a job it no longer
      // knows) change nothing.
      if (!v->got) {
        v->got = true;
        if (m.op == "error") v->st = Error(m.err.empty() ? std::string("@fx.cancelled") : m.err);
        v->sig.Notify();
      }
      co_return;
    }
  }
  if (m.op == "cancel" || m.op == "error") {
    if (CancelSend(m.job) && hooks_.toPage) {
      Progress p;
      p.job = m.job;
      p.dir = "up";
      p.done = true;
      p.err = m.err;
      co_await hooks_.toPage(p);
    }
  }
  auto rx = rx_;
  Executor ex = ex_;
  TransferHooks h = hooks_;
  // Charged to the worker's budget like file data: a peer that sends records faster than the disk
  // takes them waits here instead of growing the queue.
  size_t cost = RecordCost(m);
  std::function<void()> fn = [rx, ex, h, m = std::move(m)] {
    auto st = rx->Handle(m);
    if (!st.has_value()) Spawn(ex, sendErrorTo(h, m.job, st.error().text()), "file error reply");
  };
  co_await worker_->Post(std::move(fn), cost);
}

Task<void> Transfers::HandleData(Bytes msg) {
  auto rx = rx_;
  Executor ex = ex_;
  auto onErr = hooks_.onWriteError;
  // Read before msg is moved into the closure; this is the size charged to the worker's budget.
  size_t cost = msg.size();
  std::function<void()> fn = [rx, ex, onErr, m = std::move(msg)] {
    auto [job, st] = rx->Data(m);
    // The closure runs on the worker thread, so the hook is posted back to the executor.
    if (!st.has_value() && onErr) asio::post(ex, [onErr, job = job, err = st.error()] { onErr(job, err); });
  };
  co_await worker_->Post(std::move(fn), cost);
}

void Transfers::Abort(const std::string& job, const std::string& reason) {
  auto rx = rx_;
  worker_->PostNow([rx, job, reason] { rx->Abort(job, reason); }, job.size() + reason.size() + kRecordOverhead);
}

void Transfers::AbortAll() {
  auto rx = rx_;
  worker_->PostNow([rx] { rx->AbortAll(); }, kRecordOverhead);
}

Task<void> Transfers::UserCancel(const std::string& job) {
  // The cancelled upload's row ends here and now: the host's answer to the cancel may come after the
  // upload task is gone, and the page would otherwise keep the row waiting.
  if (CancelSend(job) && hooks_.toPage) {
    Progress p;
    p.job = job;
    p.dir = "up";
    p.done = true;
    p.err = "@fx.cancelled";
    co_await hooks_.toPage(p);
  }
  Abort(job, "@fx.cancelled");
  FX c;
  c.op = "cancel";
  c.job = job;
  if (hooks_.sendFX) (void)co_await hooks_.sendFX(c);
}

void Transfers::StartSend(ContextPtr parent, std::string job, std::vector<std::string> paths, JSONSender sendJSON,
                          DataSender sendData, ProgressFn progress, EndFn onEnd, bool confirm,
                          std::function<Task<void>()> first) {
  auto c = parent->Child();
  std::shared_ptr<Verdict> verdict = confirm ? std::make_shared<Verdict>(ex_) : nullptr;
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    sending_[job] = c;
    // Without confirm, a verdict left by an earlier job of the same id has to go, or HandleFX
    // would give this job's answer to the old one.
    if (verdict) verdicts_[job] = verdict;
    else verdicts_.erase(job);
  }
  std::weak_ptr<Transfers> weak = weak_from_this();
  // Erases only the entries this job made. If a second StartSend reused the id, the map holds
  // another context, the comparison fails and the newer job stays registered.
  auto unregister = [weak, job, c, verdict] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->jobsMu_);
    auto it = self->sending_.find(job);
    if (it != self->sending_.end() && it->second == c) self->sending_.erase(it);
    auto vt = self->verdicts_.find(job);
    if (vt != self->verdicts_.end() && vt->second == verdict) self->verdicts_.erase(vt);
  };
  Spawn(ex_,
        runSend(shared_from_this(), c, job, std::move(paths), std::move(sendJSON), std::move(sendData),
                std::move(progress), std::move(onEnd), std::move(unregister), std::move(verdict), std::move(first)),
        "file send");
}

bool Transfers::CancelSend(const std::string& job) {
  ContextPtr c;
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    auto it = sending_.find(job);
    if (it == sending_.end()) return false;
    c = it->second;
  }
  // Cancelled after jobsMu_ is released, so code that reacts to the cancel can take the mutex
  // itself.
  c->Cancel();
  return true;
}

bool Transfers::Sending(const std::string& job) {
  std::lock_guard<std::mutex> lock(jobsMu_);
  return sending_.count(job) > 0;
}

}  // namespace corvane::files
