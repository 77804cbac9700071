// FakeInput: an InputInjector that records every call, for tests of the layers above the platform.
//
// The injector and the test share a FakeInputLog: the injector (living on the input thread) appends,
// the test reads. The log is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/input.h"

namespace corvane {

struct FakeInputEvent {
  enum class Kind { kMove, kButton, kWheel, kKey, kText };
  Kind kind = Kind::kMove;
  int x = 0, y = 0;    // kMove, kButton
  int button = 0;      // kButton
  bool down = false;   // kButton, kKey
  int dx = 0, dy = 0;  // kWheel
  uint16_t vk = 0;     // kKey
  bool ext = false;    // kKey
  std::string text;    // kText
  std::chrono::steady_clock::time_point at{};

  // Compact form for comparisons and failure messages: "move 10,20", "button 1 down 10,20",
  // "wheel 0,120", "key 0x41 up", "key 0x25 ext down", "text héllo".
  std::string str() const;
};
std::ostream& operator<<(std::ostream& os, const FakeInputEvent& e);

class FakeInputLog {
 public:
  std::vector<FakeInputEvent> Events() const;
  // The events' str() forms, in order.
  std::vector<std::string> Strings() const;
  void Clear();
  // From now on every call fails with err (and records nothing); nullopt makes calls succeed again.
  void FailWith(std::optional<Error> err);
  // Thread that made the last call (to check that injection stays on one thread).
  std::optional<std::thread::id> LastThread() const;

  // Used by the injector.
  Status Record(FakeInputEvent e);

 private:
  mutable std::mutex mu_;
  std::vector<FakeInputEvent> events_;
  std::optional<Error> fail_;
  std::optional<std::thread::id> thread_;
};

std::unique_ptr<InputInjector> NewFakeInput(std::shared_ptr<FakeInputLog> log);

}  // namespace corvane
