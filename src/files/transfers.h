// Transfers: one side's file-transfer state for a session (the host session and the viewer bridge
// each own one). It owns the Receiver and the worker thread its file I/O runs on, and the table of this
// side's running sending jobs, and applies the peer rules:
//  1. an incoming "cancel" or "error" for job J first stops this side's sending of J (on the viewer the
//     page is told that the upload ended, with the message's err);
//  2. every incoming "fx" then goes to the Receiver; an error it returns is answered with "error";
//  3. every file-data message goes to the Receiver;
//  4. a receiving job that ends with an error sends "error" to the peer, so that the sender stops;
//  5. (viewer) the user's cancel stops this side's sending (the page is told at once that the upload
//     ended with "@fx.cancelled"), aborts this side's receiving with "@fx.cancelled" and sends
//     "cancel" to the host.
// Beyond those, a receiving job that completes answers the sender with op "ok" (a peer that does not
// know it ignores it), and a sending job started with `confirm` ends only when the receiver's "ok" or
// "error" arrives (or kConfirmWait passes): a sender that has sent everything does not yet know that
// the other side could write it (a full disk fails after the last byte left).
//
// Threading: all members are called from coroutines on the session's executor; Receiver work runs on
// the worker thread in the order it was handed over, and hooks are called back on the executor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/encoding.h"
#include "files/file_worker.h"
#include "files/fx.h"
#include "files/receiver.h"
#include "files/send.h"

namespace corvane::files {

struct TransferHooks {
  // Sends an "fx" message to the peer on the current link (errors are ignored by Transfers).
  std::function<Task<Status>(const FX&)> sendFX;
  // The viewer's page; null on the host. Progress from the Receiver arrives here with dir "down".
  std::function<Task<void>(const Progress&)> toPage;
  // A file-data message the Receiver could not write: (job, error). The host logs it.
  std::function<void(const std::string&, const Error&)> onWriteError;
};

// What one queued "fx" record holds in memory while it waits for the worker (its texts and the
// closure around it), charged to the worker's budget.
inline constexpr size_t kRecordOverhead = 256;
size_t RecordCost(const FX& m);

class Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  static std::shared_ptr<Transfers> Create(Executor ex, TransferHooks hooks, size_t budget = 8u << 20);

  // Registers a receiving job (runs on the worker; the result is awaited).
  Task<Status> Expect(const std::string& job, const std::string& dest);
  // Rules 1 and 2 for one "fx" message from the peer; waits while the worker's queue is over budget.
  Task<void> HandleFX(FX m);
  // Rule 3; waits while the worker's queue is over budget.
  Task<void> HandleData(Bytes msg);
  // Queue an abort of one receiving job / of all of them ("@fx.connLost").
  void Abort(const std::string& job, const std::string& reason);
  void AbortAll();
  // Rule 5 (the viewer's user cancelled job).
  Task<void> UserCancel(const std::string& job);

  // Runs SendPaths for job as a task under a child of parent, registered in the sending table until it
  // ends (a later job of the same id replaces the entry). onEnd gets SendPaths' result and whether the
  // job's context was cancelled. first, when given, runs before the job's first message (the job is
  // registered already, so an answer to whatever first sends finds it).
  using EndFn = std::function<Task<void>(Status, bool cancelled)>;
  void StartSend(ContextPtr parent, std::string job, std::vector<std::string> paths, JSONSender sendJSON,
                 DataSender sendData, ProgressFn progress, EndFn onEnd, bool confirm = false,
                 std::function<Task<void>()> first = nullptr);
  static constexpr Duration kConfirmWait = std::chrono::seconds(60);

  // The receiver's verdict on a sending job that asked for confirmation.
  struct Verdict {
    explicit Verdict(Executor ex) : sig(ex) {}
    Signal sig;
    bool awaiting = false;  // everything was sent; the verdict is all that is missing
    bool got = false;
    Status st;
  };
  // Cancels this side's sending of job; false when there is none.
  bool CancelSend(const std::string& job);
  bool Sending(const std::string& job);

  // Waits until everything handed to the worker so far has run.
  Task<void> Drain();
  // The receiver itself, for tests (use only after Drain).
  Receiver& receiver() { return *rx_; }

  Transfers(Executor ex, TransferHooks hooks, size_t budget);

 private:
  void onProgress(const Progress& p);
  // Runs fn on the worker and resumes with its result.
  Task<Status> onWorker(std::function<Status()> fn);

  Executor ex_;
  TransferHooks hooks_;
  std::shared_ptr<Receiver> rx_;
  std::unique_ptr<FileWorker> worker_;
  std::mutex jobsMu_;
  std::map<std::string, ContextPtr> sending_;
  std::map<std::string, std::shared_ptr<Verdict>> verdicts_;  // under jobsMu_
};

}  // namespace corvane::files
