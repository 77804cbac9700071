// Receiver: the receiving half of a file transfer. It registers the jobs this side agreed to receive
// (Expect), applies the sender's "fx" messages and file-data messages to the destination folder, and
// reports progress through OnProgress.
//
// Safety: every relative path passes safeRel and lands under the job's destination; top-level names
// and file names are chosen free when met (uniqueName), so nothing existing is overwritten; a file is
// written as "<final>.hvpart" (created exclusively, never through a link) and renamed to its final name
// only after its "end", without replacing anything that appeared there meanwhile. Aborted and
// unfinished files are deleted; completed ones stay.
//
// Threading: all calls block on the file system and are serialised by one mutex; call them from a
// worker thread (see FileWorker), never from the I/O thread. OnProgress runs under the mutex and must
// not call back into the Receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "core/result.h"
#include "files/fx.h"

namespace corvane::files {

inline constexpr const char* kPartSuffix = ".hvpart";

class Receiver {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::function<void(const Progress&)> OnProgress;
  // The clock for the 200 ms progress limit (tests replace it).
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  // Files open at once across all jobs; a "begin" beyond this fails the job.
  size_t maxOpenFiles = 256;

  Receiver() = default;
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Registers a job to be received into dest (which must be an existing folder); replaces a job of the
  // same id.
  Status Expect(const std::string& job, const std::string& dest);
  // Applies one "fx" message. Errors: "@fx.unknownJob" for start/begin/mkdir of a job not registered;
  // "invalid path %q" and file-system errors (the job is then aborted with that text).
  Status Handle(const FX& m);
  // Applies one file-data message. On a write failure returns the failed job's id and the error (the
  // job is aborted); otherwise an empty id and Ok.
  std::pair<std::string, Status> Data(std::span<const uint8_t> msg);
  void Abort(const std::string& job, const std::string& reason);
  // Aborts every job with "@fx.connLost".
  void AbortAll();

  // For tests and the owner's bookkeeping.
  bool HasJob(const std::string& job);
  size_t OpenFiles();

 private:
  struct RxFile {
    std::string job;
    int fd = -1;
    std::string tmp, final;
  };
  struct RxJob {
    std::string dest;
    int64_t total = 0;
    int64_t bytes = 0;
    TimePoint last{};
    std::string name;
    std::set<uint32_t> children;
    std::map<std::string, std::string> topMap;
  };

  void abortLocked(const std::string& job, const std::string& reason);
  void progress(const std::string& id, RxJob& j, bool force, bool done, const std::string& err);
  Result<std::string> resolve(RxJob& j, const std::string& rel);
  Status begin(const std::string& id, RxJob& j, const FX& m);
  Status end(const std::string& id, RxJob& j, const FX& m);
  void dropFile(uint32_t fid, bool removeTmp);

  std::mutex mu_;
  std::map<std::string, RxJob> jobs_;
  std::map<uint32_t, RxFile> files_;
};

}  // namespace corvane::files
