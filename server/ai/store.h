// CaseStore: the case reports of the AI service, per computer, in an SQLite file in the server's data
// folder. Every statement is prepared with bound parameters.
//
// Threading: the database is used on one worker thread of the store's own; the Task-returning members
// may be awaited from any executor and resume there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/result.h"

namespace corvane::rendezvous::ai {

struct Case {
  int64_t timeMs = 0;  // when it was recorded, milliseconds since 1970
  std::string code;    // the host code the computer had then
  std::string host;    // the host name the viewer's page knew
  std::string title;
  std::string report;  // Markdown
};

class CaseStore {
 public:
  // Opens (creating when needed) the database file at path.
  static Result<std::unique_ptr<CaseStore>> Open(const std::string& path);
  ~CaseStore();

  // Records a case for computer; keeps the latest kKeepPerComputer of each computer.
  Task<Status> Add(std::string computer, Case c);
  // The computer's latest cases, newest first, at most limit.
  Task<Result<std::vector<Case>>> List(std::string computer, int limit);

  static constexpr int kKeepPerComputer = 200;

 private:
  struct Db;
  explicit CaseStore(std::unique_ptr<Db> db);
  std::unique_ptr<Db> db_;
  WorkerPool thread_{1};
};

}  // namespace corvane::rendezvous::ai
