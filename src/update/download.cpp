// The archive download (size limit, SHA-256, progress) and taking the installer out of the archive.
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/strings.h"
#include "core/sys.h"
#include "net/http_client.h"
#include "update/update.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 64 * 1024;   // largest body read
constexpr size_t kBatch = 1024 * 1024;  // largest file write

#ifndef CORVANE_INSTALLER_SUFFIX
#define CORVANE_INSTALLER_SUFFIX ".deb"
#endif

Status writeAll(FILE* f, const uint8_t* p, size_t n, const std::string& path) {
  if (n > 0 && std::fwrite(p, 1, n, f) != n) return ErrnoError(errno, "write " + path);
  return Ok();
}

// The archive file and its running hash; used from one task at a time (blocks go to the worker pool
// one after another).
// The file is removed on every way out unless it was kept (a complete archive that matched its
// checksum).
struct Sink {
  std::string path;
  FILE* file = nullptr;
  bool keep = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  ~Sink() {
    (void)close();
    if (!keep && !path.empty()) RemoveFile(path);
  }
  Status close() {
    if (!file) return Ok();
    bool ok = std::fclose(file) == 0;
    file = nullptr;
    return ok ? Ok() : ErrnoError(errno, "close " + path);
  }
};

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

std::string lastElement(const std::string& name) {
  auto p = name.find_last_of("/\\");
  return p == std::string::npos ? name : name.substr(p + 1);
}

bool isInstallerName(const std::string& element) {
  return StartsWith(element, kInstallerPrefix) && EndsWith(ToLower(element), InstallerSuffix());
}

// Writes and hashes the first `filled` bytes of batch on the worker pool, then empties it. The job
// captures by reference (g++ 12 coroutine temporaries: see core/async.h); the caller's frame outlives
// the wait.
Task<Status> flushBatch(Sink& sink, std::vector<uint8_t>& batch, size_t& filled) {
  if (filled == 0) co_return Ok();
  Status st = co_await WorkerPool::Default().Run([&sink, &batch, &filled]() -> Status {
    RETURN_IF_ERROR(writeAll(sink.file, batch.data(), filled, sink.path));
    if (EVP_DigestUpdate(sink.sha.get(), batch.data(), filled) != 1) return Internal("download: SHA-256 failed");
    return Ok();
  });
  filled = 0;
  co_return st;
}

Task<void> closeWhenDone(ContextPtr watch, std::function<void()> close) {
  co_await watch->Wait();
  close();
}

}  // namespace

const char* InstallerSuffix() { return CORVANE_INSTALLER_SUFFIX; }

Result<std::string> extractInstaller(const std::string& archive, const std::string& dir) {
  int zerr = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(archive.c_str(), ZIP_RDONLY, &zerr), zip_discard);
  if (!z) return Error(ErrCode::kInvalidArgument, "zip: open " + archive + ": " + zipErrorText(zerr));
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string element = lastElement(raw);
    if (!isInstallerName(element)) continue;

    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0),
                                                          zip_fclose);
    if (!in) return Error(ErrCode::kDataLoss, "zip: open " + element + ": " + zip_strerror(z.get()));
    std::string out = dir + "/" + element;
    FILE* f = OpenFile(out, "wb");
    if (!f) return ErrnoError(errno, "open " + out);
    std::vector<uint8_t> buf(kBlock);
    int64_t copied = 0;
    Status st = Ok();
    while (copied < kMaxDownload) {
      zip_uint64_t want = static_cast<zip_uint64_t>(std::min<int64_t>(buf.size(), kMaxDownload - copied));
      zip_int64_t got = zip_fread(in.get(), buf.data(), want);
      if (got < 0) {
        st = Error(ErrCode::kDataLoss, "zip: read " + element + ": " + zip_file_strerror(in.get()));
        break;
      }
      if (got == 0) break;
      st = writeAll(f, buf.data(), static_cast<size_t>(got), out);
      if (!st.has_value()) break;
      copied += got;
    }
    if (std::fclose(f) != 0 && st.has_value()) st = ErrnoError(errno, "close " + out);
    if (!st.has_value()) {
      RemoveFile(out);  // no partial installer stays behind
      return st.error();
    }
    return out;
  }
  return Error(ErrCode::kNotFound, "download: no installer in the zip");
}

Task<Result<std::string>> Download(ContextPtr ctx, Info info, std::string dir, Progress progress) {
  std::error_code fec;
  fs::create_directories(dir, fec);
  if (fec) co_return FromErrorCode(fec, "mkdir " + dir);
  SharedDir(dir);

  CO_ASSIGN_OR_RETURN(auto resp, co_await WithContext<std::unique_ptr<HttpGetResponse>>(ctx, HttpGet(info.url)));
  if (resp->status() != 200) co_return Error(ErrCode::kUnavailable, StrFormat("download: HTTP %d", resp->status()));

  // The signed size bounds the stream (the archive limit bounds a manifest without one): a longer
  // answer is refused before its first byte when it says so, else at the first byte past it.
  const bool signedSize = info.size > 0;
  const int64_t limit = signedSize ? std::min<int64_t>(info.size, kMaxDownload) : kMaxDownload;
  auto tooLong = [&] {
    return Error(ErrCode::kResourceExhausted,
                 signedSize && info.size <= kMaxDownload ? "download: larger than the signed size" : "download too large");
  };
  auto declared = resp->contentLength();
  if (declared && *declared > static_cast<uint64_t>(limit)) co_return tooLong();

  auto sink = std::make_shared<Sink>();
  const std::string path = dir + "/update.zip";
  // A fresh file of this process's own: whatever had the name (a file, a planted link) goes first.
  Result<FILE*> created = CreatePrivateFile(path, /*replace=*/true);
  if (!created.has_value()) co_return created.error();
  sink->path = path;
  sink->file = *created;
  if (!sink->sha || EVP_DigestInit_ex(sink->sha.get(), EVP_sha256(), nullptr) != 1) {
    co_return Internal("download: SHA-256 unavailable");
  }

  int64_t total = declared && *declared >= 1 && *declared <= static_cast<uint64_t>(INT64_MAX)
                      ? static_cast<int64_t>(*declared)
                      : info.size;
  // Blocks of up to 64 KiB are counted and reported one by one; they are written and hashed in batches
  // of up to 1 MiB, so that the file work costs one trip to the worker pool per batch, not per block.
  std::vector<uint8_t> batch(kBatch);
  size_t filled = 0;
  int64_t count = 0;
  // Cancellation closes the connection, which ends a pending read; racing every block against the
  // context would cost a task per block.
  auto watch = ctx->Child();
  Spawn(ctx->executor(), closeWhenDone(watch, resp->Closer()), "download watch");
  struct EndWatch {
    ContextPtr w;
    ~EndWatch() { w->Cancel(); }
  } endWatch{watch};
  for (;;) {
    if (batch.size() - filled < kBlock) CO_RETURN_IF_ERROR(co_await flushBatch(*sink, batch, filled));
    auto r = co_await resp->Read(std::span<uint8_t>(batch.data() + filled, kBlock));
    if (ctx->Done()) co_return ctx->Err();
    if (!r.has_value()) co_return r.error();  // the sink closes the file
    size_t n = *r;
    if (n == 0) break;
    filled += n;
    count += static_cast<int64_t>(n);
    if (count > limit) co_return tooLong();  // the sink removes the partial file
    if (progress) progress(count, total);
  }
  CO_RETURN_IF_ERROR(co_await flushBatch(*sink, batch, filled));
  resp->Close();
  CO_RETURN_IF_ERROR(sink->close());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sink->sha.get(), digest, &len) != 1) co_return Internal("download: SHA-256 failed");
  if (ToLower(HexEncode(digest, len)) != ToLower(info.sha256)) {
    co_return Error(ErrCode::kDataLoss, "download: checksum mismatch");
  }
  const std::string& archive = sink->path;
  auto installer =
      co_await WorkerPool::Default().Run([&archive, &dir]() { return extractInstaller(archive, dir); });
  // A complete, verified archive stays beside its installer; one that holds none goes.
  sink->keep = installer.has_value();
  co_return installer;
}

}  // namespace corvane::update
