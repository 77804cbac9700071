#include "files/send.h"

#include <algorithm>

#include "files/internal/send_io.h"
#include "files/listing.h"

namespace corvane::files {

namespace {

std::atomic<uint32_t> gNextFid{0};

FX fx(const std::string& op, const std::string& job) {
  FX m;
  m.op = op;
  m.job = job;
  return m;
}

// Chunk slots of one read: a 4-byte file id header, then up to kChunkSize content bytes.
constexpr size_t kSlotSize = kDataHeaderSize + kChunkSize;
constexpr size_t kBatchChunks = 16;  // 1 MiB of content per read

struct ReadBatch {
  Bytes buf;  // kBatchChunks slots
};

// Reads the next bytes of file, at most limit of them, into the content parts of b's slots, in order.
// Returns the bytes read (0 at end of file or when limit is 0) or minus the system's error code.
auto batchReader(intptr_t file, ReadBatch& b, int64_t limit) {
  uint8_t* base = b.buf.data();
  return [file, base, limit] {
    internal::ReadSlot slots[kBatchChunks];
    int count = 0;
    int64_t left = limit;
    for (size_t i = 0; i < kBatchChunks && left > 0; i++) {
      slots[i].data = base + i * kSlotSize + kDataHeaderSize;
      slots[i].len = size_t(std::min<int64_t>(left, int64_t(kChunkSize)));
      left -= int64_t(slots[i].len);
      count++;
    }
    if (count == 0) return int64_t(0);
    return internal::ReadSlots(file, slots, count);
  };
}

// Sends the first n content bytes of b as chunks, in slot order; a slot holds kChunkSize bytes except
// the last one filled.
Task<Status> sendBatch(ContextPtr ctx, ReadBatch& b, size_t n, const DataSender& sendData, const ProgressFn& progress,
                       int64_t& sent, int64_t total, Clock::time_point& last, const std::string& rel) {
  for (size_t i = 0; n > 0; i++) {
    if (ctx->Done()) co_return ctx->Err();
    size_t len = std::min(n, kChunkSize);
    std::span<const uint8_t> msg(b.buf.data() + i * kSlotSize, kDataHeaderSize + len);
    CO_RETURN_IF_ERROR(co_await sendData(msg));
    n -= len;
    sent += int64_t(len);
    if (progress && Clock::now() - last > std::chrono::milliseconds(200)) {
      progress(sent, total, rel);
      last = Clock::now();
    }
  }
  co_return Ok();
}

}  // namespace

uint32_t NextFid() { return ++gNextFid; }

Result<std::vector<Item>> Walk(const std::vector<std::string>& paths, int64_t& total) {
  std::vector<Item> out;
  total = 0;
  for (const auto& raw : paths) {
    std::string p = AbsClean(raw);
    RETURN_IF_ERROR(internal::WalkOne(internal::ParentFolder(p), p, out, total));
  }
  return out;
}

Task<Status> SendPaths(ContextPtr ctx, std::string job, std::vector<std::string> paths, JSONSender sendJSON,
                       DataSender sendData, ProgressFn progress, SendOptions opts) {
  WorkerPool& pool = opts.pool ? *opts.pool : WorkerPool::Default();
  struct Walked {
    Result<std::vector<Item>> items;
    int64_t total = 0;
  };
  // Jobs and messages are built in named variables before each co_await
  // (g++ 12 coroutine temporaries: see core/async.h).
  auto walkJob = [paths] {
    Walked r;
    r.items = Walk(paths, r.total);
    return r;
  };
  Walked w = co_await pool.Run(std::move(walkJob));
  if (!w.items.has_value()) {
    FX e = fx("error", job);
    e.err = w.items.error().text();
    (void)co_await sendJSON(e);
    co_return w.items.error();
  }
  const auto& items = *w.items;
  const int64_t total = w.total;
  FX start = fx("start", job);
  start.total = total;
  start.count = int64_t(items.size());
  CO_RETURN_IF_ERROR(co_await sendJSON(start));

  auto last = Clock::now();
  int64_t sent = 0;
  // Two batches of chunk slots, each slot a 4-byte header and room for one chunk's content: the disk
  // fills one batch (one readv for all its slots) while the other one's chunks are sent, so reading
  // and sending overlap and memory stays at two batches per job, allocated once.
  ReadBatch batches[2];
  for (auto& b : batches) b.buf.resize(kBatchChunks * kSlotSize);
  for (const auto& it : items) {
    if (ctx->Done()) co_return ctx->Err();
    if (it.dir) {
      FX m = fx("mkdir", job);
      m.rel = it.rel;
      CO_RETURN_IF_ERROR(co_await sendJSON(m));
      continue;
    }
    uint32_t fid = NextFid();
    std::string path = it.abs;
    struct Opened {
      intptr_t file = -1;
      int code = 0;
    };
    auto openJob = [path] {
      Opened o;
      o.file = internal::OpenForReading(path, &o.code);
      return o;
    };
    Opened opened = co_await pool.Run(std::move(openJob));
    const intptr_t fd = opened.file;
    if (fd == -1) {
      Error err = internal::FileError("open", it.abs, opened.code);
      FX e = fx("error", job);
      e.err = err.text();
      (void)co_await sendJSON(e);
      co_return err;
    }
    struct Closer {
      intptr_t fd;
      ~Closer() { internal::CloseReading(fd); }
    } closer{fd};
    FX b = fx("begin", job);
    b.fid = fid;
    b.rel = it.rel;
    b.size = it.size;
    CO_RETURN_IF_ERROR(co_await sendJSON(b));
    for (auto& bt : batches) {
      for (size_t i = 0; i < kBatchChunks; i++) PutDataFid(bt.buf.data() + i * kSlotSize, fid);
    }
    auto readFailed = [&](int64_t n) -> Task<Error> {
      Error err = internal::FileError("read", it.abs, int(-n));
      FX e = fx("error", job);
      e.err = err.text();
      (void)co_await sendJSON(e);
      co_return err;
    };
    // The first batch is read alone; from then on the next batch is read while this one is sent. No
    // more than the announced size is read: a file that grows while it is sent arrives as it was
    // when walked (its first it.size bytes), and the receiver refuses anything beyond that.
    int cur = 0;
    int64_t left = it.size;
    auto firstRead = pool.Run(batchReader(fd, batches[cur], left));
    int64_t n = co_await std::move(firstRead);
    while (n != 0) {
      if (ctx->Done()) co_return ctx->Err();
      if (n < 0) co_return co_await readFailed(n);
      left -= int64_t(n);
      auto sendTask = sendBatch(ctx, batches[cur], size_t(n), sendData, progress, sent, total, last, it.rel);
      auto readTask = pool.Run(batchReader(fd, batches[1 - cur], left));
      auto both = co_await (std::move(sendTask) && std::move(readTask));
      CO_RETURN_IF_ERROR(std::get<0>(both));
      n = std::get<1>(both);
      cur = 1 - cur;
    }
    FX e = fx("end", job);
    e.fid = fid;
    CO_RETURN_IF_ERROR(co_await sendJSON(e));
  }
  if (progress) progress(sent, total, "");
  FX done = fx("done", job);
  co_return co_await sendJSON(done);
}

}  // namespace corvane::files
