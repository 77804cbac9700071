// InputThread: the one system thread that owns the platform's InputInjector.
//
// Injection may block (the X11 backend waits for the X server after every event; key combinations
// wait between keys), so it never runs on the I/O thread. Coroutines hand jobs to Run (or Enqueue, then
// Wait); the thread runs them one at a time in the order they were queued and resumes each caller on
// its own executor with the job's status.
//
// The injector is created on this thread by the factory, when the first job arrives. When the factory
// fails, or a job reports kUnavailable (the connection to the display was lost), the next job made at
// least reopenDelay later tries the factory again; jobs in between complete with the last error.
// Failures to open are logged once per distinct error.
//
// Lifetime: destruction runs the jobs still queued, destroys the injector on this thread and joins it.
// One InputThread may serve several sessions at once: their jobs simply interleave in queue order.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/async.h"
#include "core/owner_thread.h"
#include "core/result.h"
#include "platform/input.h"

namespace corvane {

class InputThread {
 public:
  using Factory = std::function<Result<std::unique_ptr<InputInjector>>()>;
  using Job = std::function<Status(InputInjector&)>;

  explicit InputThread(Factory make, Duration reopenDelay = std::chrono::seconds(1));
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // The completion of one queued job.
  class Ticket {
   public:
    explicit Ticket(Executor ex) : done_(ex, 1) {}

   private:
    friend class InputThread;
    ConcurrentChannel<Status> done_;
  };

  // Queues job at once (never blocks, so it may be called under a caller's lock to fix the order of
  // jobs from several tasks). Wait on the ticket, from a coroutine on ex, for the job's status.
  std::shared_ptr<Ticket> Enqueue(Executor ex, Job job);
  // The status of a queued job once it has run, or the error of opening the injector (then the job
  // did not run).
  static Task<Status> Wait(std::shared_ptr<Ticket> ticket);
  // Enqueue and Wait in one.
  Task<Status> Run(Job job);

 private:
  Status runOne(const Job& job);

  Factory make_;
  Duration reopenDelay_;
  // Used only on the thread.
  std::unique_ptr<InputInjector> injector_;
  Error lastErr_;
  std::optional<Clock::time_point> nextOpen_;
  OwnerThread thread_;  // last: destroyed first, after running what is queued
};

}  // namespace corvane
