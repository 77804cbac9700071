// Receiver: the receiving half of a file transfer. It registers the jobs this side agreed to receive
// (Expect), applies the sender's "fx" messages and file-data messages to the destination folder, and
// reports progress through OnProgress.
//
// Safety: every relative path passes safeRel and must fit the platform's path limits (PathFits)
// before anything touches the disk; it lands under the job's destination. Folders are opened and
// created one part at a time relative to the destination's open folder (files/internal/receiver_io.h:
// never following a link), so a link planted anywhere in the tree is never followed out of it. Top-level
// names and file names are chosen free when met (a per-folder counter keeps the search for the next
// free "name (n)" from starting over at 1 each time), so nothing existing is overwritten; a file is
// written as "<final>.hvpart" (created exclusively, never through a link) and renamed to its final
// name only after its "end", without replacing anything that appeared there meanwhile. A file takes
// at most the bytes its "begin" announced ("size"), and a job at most its "start" total: more fails
// the job. Aborted and unfinished files are deleted, and so are the folders the failed job created
// that are still empty; completed files stay.
//
// Threading: all calls block on the file system and are serialised by one mutex; call them from a
// worker thread (see FileWorker), never from the I/O thread. OnProgress runs under the mutex and must
// not call back into the Receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
  // "invalid path %q", "path too long: ...", "name too long: ..." and file-system errors (the job is
  // then aborted with that text).
  Status Handle(const FX& m);
  // Applies one file-data message. On a write failure, or content beyond the file's announced size
  // ("more data than announced for %q (N bytes)") or the job's total ("more data than announced for
  // the job (N bytes)"), returns the failed job's id and the error (the job is aborted and the partial
  // file deleted); otherwise an empty id and Ok.
  std::pair<std::string, Status> Data(std::span<const uint8_t> msg);
  void Abort(const std::string& job, const std::string& reason);
  // Aborts every job with "@fx.connLost".
  void AbortAll();

  // For tests and the owner's bookkeeping.
  bool HasJob(const std::string& job);
  size_t OpenFiles();

 private:
  // An open folder descriptor, shared by the job's folder cache and the files open in that folder.
  using DirFd = std::shared_ptr<const intptr_t>;
  struct RxFile {
    std::string job;
    intptr_t fd = -1;
    DirFd dir;               // the folder the file is in
    std::string tmp, final;  // names in dir
    std::string wanted;      // the name asked for, before numbering
    std::string rel;         // as the job's "begin" named it
    int64_t size = 0;        // announced
    int64_t written = 0;
  };
  // Folders one walk created: the last `levels` parts of rel (relative to the destination).
  struct Made {
    std::string rel;
    size_t levels = 0;
  };
  struct RxJob {
    std::string dest;
    DirFd destFd;
    int64_t total = 0;
    int64_t bytes = 0;
    TimePoint last{};
    std::string name;
    std::set<uint32_t> children;
    std::map<std::string, std::string> topMap;
    // The folder the last walk ended in (most files of a job go to the folder of the one before).
    std::string lastDir;
    DirFd lastDirFd;
    std::vector<Made> made;
    size_t madeBytes = 0;
  };
  // Next number to try per (folder, name): the free-name search goes on where the last one stopped.
  using NameKey = std::tuple<uint64_t, uint64_t, std::string>;

  void abortLocked(const std::string& job, const std::string& reason);
  void progress(const std::string& id, RxJob& j, bool force, bool done, const std::string& err);
  // The vetted parts of rel under the job's destination, the first one replaced by its free name.
  Result<std::vector<std::string>> resolve(RxJob& j, const std::string& rel, size_t reserve);
  // Opens (creating what is missing) the folder made of the first n parts; records what it created.
  Result<DirFd> openFolders(RxJob& j, const std::vector<std::string>& parts, size_t n);
  std::string freeName(intptr_t dirFd, const std::string& name, bool withPart);
  void removeMade(RxJob& j);
  Status begin(const std::string& id, RxJob& j, const FX& m);
  Status end(const std::string& id, RxJob& j, const FX& m);
  void dropFile(uint32_t fid, bool removeTmp);

  std::mutex mu_;
  std::map<std::string, RxJob> jobs_;
  std::map<uint32_t, RxFile> files_;
  std::map<NameKey, unsigned long> nextFree_;
};

}  // namespace corvane::files
