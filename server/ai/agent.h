// The agent's tasks as the AI service keeps them between steps: the conversation with the model, the
// actions the page is to run, the step count, and when the task was last used.
//
// Pure bookkeeping, owned and used by the server's I/O thread only; times are passed in.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.h"

namespace corvane::rendezvous::ai {

struct AgentTask {
  std::string computer;                 // the machine whose page started it
  nlohmann::json messages = nlohmann::json::array();  // the conversation so far, in the API's form
  std::vector<std::string> pending;     // ids of the tool calls the page is running
  int steps = 0;                        // steps answered so far
  int w = 0, h = 0;                     // the picture's size
  Clock::time_point lastUsed{};
  bool busy = false;                    // a backend call for it is running
};

class AgentTasks {
 public:
  AgentTasks(size_t maxTotal, size_t maxPerComputer, Duration idle)
      : maxTotal_(maxTotal), maxPerComputer_(maxPerComputer), idle_(idle) {}

  // Stores a new task under a fresh random id; nullopt when the server or the computer has too many.
  std::optional<std::string> Create(AgentTask task, Clock::time_point now);
  // The task with id when it belongs to computer and has not been idle too long (an idle one is
  // forgotten here); nullptr otherwise. Marks it used.
  AgentTask* Find(const std::string& id, const std::string& computer, Clock::time_point now);
  void Remove(const std::string& id);
  size_t size() const { return tasks_.size(); }

 private:
  void sweep(Clock::time_point now);

  size_t maxTotal_, maxPerComputer_;
  Duration idle_;
  std::unordered_map<std::string, AgentTask> tasks_;
};

}  // namespace corvane::rendezvous::ai
