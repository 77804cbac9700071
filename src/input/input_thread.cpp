#include "input/input_thread.h"

#include "core/log.h"

namespace corvane {

InputThread::InputThread(Factory make, Duration reopenDelay) : make_(std::move(make)), reopenDelay_(reopenDelay) {}

InputThread::~InputThread() {
  // Queued behind every job still waiting; the thread then runs them all and joins.
  thread_.Post([this] { injector_.reset(); });
}

std::shared_ptr<InputThread::Ticket> InputThread::Enqueue(Executor ex, Job job) {
  auto ticket = std::make_shared<Ticket>(std::move(ex));
  thread_.Post([this, job = std::move(job), ticket] {
    // The slot is free: each ticket carries exactly one status.
    ticket->done_.try_send(boost::system::error_code{}, runOne(job));
  });
  return ticket;
}

Task<Status> InputThread::Wait(std::shared_ptr<Ticket> ticket) {
  auto [ec, st] = co_await ticket->done_.async_receive(kUseAwaitable);
  if (ec) co_return Internal("input job abandoned: " + ec.message());
  co_return st;
}

Task<Status> InputThread::Run(Job job) {
  const Executor ex = co_await asio::this_coro::executor;
  auto ticket = Enqueue(ex, std::move(job));
  co_return co_await Wait(std::move(ticket));
}

Status InputThread::runOne(const Job& job) {
  if (!injector_) {
    const auto now = Clock::now();
    if (nextOpen_ && now < *nextOpen_) return lastErr_;
    auto made = make_();
    if (!made.has_value()) {
      if (!(made.error() == lastErr_)) Logf("input injection unavailable: %s", made.error().text().c_str());
      lastErr_ = made.error();
      nextOpen_ = now + reopenDelay_;
      return lastErr_;
    }
    injector_ = std::move(made).value();
  }
  Status st = job(*injector_);
  if (!st.has_value() && st.error().is(ErrCode::kUnavailable)) {
    // The display went away: drop the injector and open a new one for a later job.
    Logf("input injection lost: %s", st.error().text().c_str());
    injector_.reset();
    lastErr_ = st.error();
    nextOpen_ = Clock::now() + reopenDelay_;
  }
  return st;
}

}  // namespace corvane
