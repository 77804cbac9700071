#include "platform/fake/fake_guard.h"

namespace corvane::fake {

class FakeGuardPlatform : public GuardPlatform {
 public:
  explicit FakeGuardPlatform(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {
    std::lock_guard<std::mutex> lock(d_->mu_);
    d_->live_++;
    seenMaps_ = d_->mapped_.size();
  }
  ~FakeGuardPlatform() override {
    std::lock_guard<std::mutex> lock(d_->mu_);
    d_->live_--;
  }
  ForegroundInfo ForegroundWindow() override {
    std::lock_guard<std::mutex> lock(d_->mu_);
    d_->fgCalls_++;
    return d_->fg_;
  }
  ForegroundCheck CheckForeground() override {
    std::lock_guard<std::mutex> lock(d_->mu_);
    d_->checkCalls_++;
    ForegroundCheck out{d_->fg_, {}};
    // Like the window system's events: maps since this platform began listening, each once, and none
    // on the first call (which only starts listening there).
    if (checked_) out.mapped.assign(d_->mapped_.begin() + static_cast<long>(seenMaps_), d_->mapped_.end());
    checked_ = true;
    seenMaps_ = d_->mapped_.size();
    return out;
  }
  bool ForegroundKnown() const override {
    std::lock_guard<std::mutex> lock(d_->mu_);
    return d_->fgKnown_;
  }
  std::vector<std::string> ProcessNames() override {
    std::lock_guard<std::mutex> lock(d_->mu_);
    d_->procCalls_++;
    return d_->procs_;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
  bool checked_ = false;
  size_t seenMaps_ = 0;
};

void FakeDesktop::SetForeground(std::string title, std::string process) {
  std::lock_guard<std::mutex> lock(mu_);
  fg_ = {std::move(title), std::move(process)};
}
void FakeDesktop::MapWindow(std::string title, std::string process) {
  std::lock_guard<std::mutex> lock(mu_);
  mapped_.push_back({std::move(title), std::move(process)});
}
int FakeDesktop::CheckCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checkCalls_;
}
void FakeDesktop::SetProcesses(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mu_);
  procs_ = std::move(names);
}
void FakeDesktop::AddProcess(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  procs_.push_back(std::move(name));
}
int FakeDesktop::ForegroundCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fgCalls_;
}
int FakeDesktop::ProcessCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return procCalls_;
}
int FakeDesktop::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}
std::unique_ptr<GuardPlatform> FakeDesktop::NewPlatform() {
  return std::make_unique<FakeGuardPlatform>(shared_from_this());
}

}  // namespace corvane::fake
