/*
 * Keeps the task map within a total and a per-computer cap and drops idle tasks without a timer:
 * Create sweeps the whole map before it counts, Find looks only at the entry asked for. A busy
 * task does not expire in either.
 */
#include "server/ai/agent.h"

#include "core/rand.h"

namespace corvane::rendezvous::ai {

void AgentTasks::sweep(Clock::time_point now) {
  std::erase_if(tasks_, [&](const auto& e) { return !e.second.busy && now - e.second.lastUsed > idle_; });
}

std::optional<std::string> AgentTasks::Create(AgentTask task, Clock::time_point now) {
  sweep(now);
  if (tasks_.size() >= maxTotal_) return std::nullopt;
  size_t mine = 0;
  for (const auto& [id, t] : tasks_) mine += t.computer == task.computer ? 1 : 0;
  if (mine >= maxPerComputer_) return std::nullopt;
  std::string id = RandHex(16);
  task.lastUsed = now;
  tasks_.emplace(id, std::move(task));
  return id;
}

AgentTask* AgentTasks::Find(const std::string& id, const std::string& computer, Clock::time_point now) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  if (!it->second.busy && now - it->second.lastUsed > idle_) {
    tasks_.erase(it);
    return nullptr;
  }
  // Another computer's lookup gets the same nullptr as an unknown id and leaves lastUsed alone, so
  // it cannot keep the task alive.
  if (it->second.computer != computer) return nullptr;
  it->second.lastUsed = now;
  return &it->second;
}

void AgentTasks::Remove(const std::string& id) { tasks_.erase(id); }

}  // namespace corvane::rendezvous::ai
