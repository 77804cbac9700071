// SendPaths: the sending half of a file transfer. Walks the chosen files and folders, then sends
// "start", one "mkdir" per folder, "begin" + file-data messages + "end" per file, and "done".
//
// Threading: a coroutine on the session's executor. The walk, every open and every read run on a worker
// pool; one 65,540-byte buffer per job carries each chunk (4-byte file id + up to 65,536 bytes). Sends
// are awaited one after the other, so the job is paced by the channel's back-pressure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/encoding.h"
#include "files/fx.h"

namespace corvane::files {

// One walked entry of a job.
struct Item {
  std::string abs;  // the path to open
  std::string rel;  // relative to the chosen path's parent, "/"-separated
  bool dir = false;
  int64_t size = 0;
};

// Walks paths in order: each root first, then depth-first with each folder's entries in byte-wise
// name order, folders before their contents. Symbolic links, devices and pipes are skipped. The first
// error (a missing path, an unreadable folder) ends the walk: "lstat <path>: <reason>" or
// "open <path>: <reason>". total receives the sum of the regular files' sizes.
Result<std::vector<Item>> Walk(const std::vector<std::string>& paths, int64_t& total);

// The process-wide file-id counter; the first file sent gets id 1.
uint32_t NextFid();

using JSONSender = std::function<Task<Status>(const FX&)>;
// Sends one file-data message; must be done with the bytes when it completes (the buffer is reused).
using DataSender = std::function<Task<Status>(std::span<const uint8_t>)>;
// (bytes sent, job total, current relative name; "" on the final call).
using ProgressFn = std::function<void(int64_t, int64_t, const std::string&)>;

struct SendOptions {
  WorkerPool* pool = nullptr;  // null: WorkerPool::Default()
};

// Sends one job. Returns Ok after "done" was sent, ctx's error when cancelled (nothing further is
// sent), or the first error met (walk/open/read errors are also sent as one "error"; a failing sender
// ends the job without more messages).
Task<Status> SendPaths(ContextPtr ctx, std::string job, std::vector<std::string> paths, JSONSender sendJSON,
                       DataSender sendData, ProgressFn progress = nullptr, SendOptions opts = {});

}  // namespace corvane::files
