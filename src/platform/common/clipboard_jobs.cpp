#include "platform/common/clipboard_jobs.h"

#include "platform/clipboard.h"

namespace corvane {

Result<std::string> ClipboardJobs::Get() {
  auto job = std::make_shared<Job>();
  auto fut = job->got.get_future();
  if (!enqueue(job)) return Unavailable(why_);
  return fut.get();
}

Status ClipboardJobs::Set(std::string_view text) {
  if (!IsValidUtf8(text)) return InvalidArgument("clipboard text is not valid UTF-8");
  if (text.find('\0') != std::string_view::npos) return InvalidArgument("clipboard text holds a zero character");
  auto job = std::make_shared<Job>();
  job->set = true;
  job->text = std::string(text);
  auto fut = job->done.get_future();
  if (!enqueue(job)) return Unavailable(why_);
  return fut.get();
}

bool ClipboardJobs::enqueue(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    jobs_.push_back(job);
  }
  wake_();
  return true;
}

bool ClipboardJobs::RunNext(const std::function<Result<std::string>()>& get,
                            const std::function<Status(std::string)>& set) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  if (job->set) {
    job->done.set_value(set(std::move(job->text)));
  } else {
    job->got.set_value(get());
  }
  return true;
}

void ClipboardJobs::Close(const std::string& why) {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    why_ = why;
    left.swap(jobs_);
  }
  for (auto& job : left) {
    if (job->set) {
      job->done.set_value(Unavailable(why));
    } else {
      job->got.set_value(Unavailable(why));
    }
  }
}

}  // namespace corvane
