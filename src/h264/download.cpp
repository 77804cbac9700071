// Finding a verified copy of the codec library, or downloading one.
#include <bzlib.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"
#include "h264/h264.h"
#include "net/http_client.h"

#ifndef CORVANE_H264_URL
#define CORVANE_H264_URL ""
#endif
#ifndef CORVANE_H264_SHA256
#define CORVANE_H264_SHA256 ""
#endif
#ifndef CORVANE_H264_FILE
#define CORVANE_H264_FILE "libopenh264-2.3.1-linux64.7.so"
#endif
#ifndef CORVANE_H264_SYSTEM_FILE
#define CORVANE_H264_SYSTEM_FILE "libopenh264.so.7"
#endif

namespace corvane::h264 {

const char* const kLibraryFile = CORVANE_H264_FILE;
const char* const kSystemLibrary = CORVANE_H264_SYSTEM_FILE;
const char* const kDefaultURL = CORVANE_H264_URL;
const char* const kDefaultSHA256 = CORVANE_H264_SHA256;

namespace {

namespace fs = std::filesystem;

// Size of the buffers for the response body, the decompressed output and the file reads of the
// digest check.
constexpr size_t kBlock = 64 * 1024;

// The stream is buffered, so a full disk may show only when the file is closed; closeFile reports
// that case.
Status writeAll(FILE* f, const char* p, size_t n, const std::string& path) {
  if (n > 0 && std::fwrite(p, 1, n, f) != n) return ErrnoError(errno, "write " + path);
  return Ok();
}

// The temporary file with its decompressor; used by one task at a time (each block goes to the worker
// pool after the previous one is done). Removes the file unless Keep() was called.
struct Unpacker {
  std::string path;
  FILE* file = nullptr;
  bz_stream bz{};
  // Set only after a successful init, so the destructor never ends a decompressor that was not
  // started.
  bool bzOpen = false;
  bool ended = false;     // the bzip2 stream is complete
  // Decompressed bytes handed to the file; feed keeps this at or below limit.
  uint64_t written = 0;
  uint64_t limit = 0;
  bool keep = false;
  std::vector<char> out = std::vector<char>(kBlock);

  ~Unpacker() {
    // The file is closed before it is removed, as some systems refuse to remove an open one.
    if (bzOpen) BZ2_bzDecompressEnd(&bz);
    (void)closeFile();
    if (!keep) RemoveFile(path);
  }
  Status closeFile() {
    if (!file) return Ok();
    bool ok = std::fclose(file) == 0;
    // Cleared whether or not the close succeeded, since the handle is gone either way; a second
    // call, such as the destructor's, then does nothing.
    file = nullptr;
    return ok ? Ok() : ErrnoError(errno, "write " + path);
  }
  Status open() {
    file = OpenFile(path, "wb");
    if (!file) return ErrnoError(errno, "create " + path);
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return Internal("bzip2: cannot start the decompressor");
    bzOpen = true;
    return Ok();
  }
  // Decompresses one block of the body into the file; output past the limit is dropped (the digest
  // check then fails).
  Status feed(const uint8_t* p, size_t n) {
    if (ended || written >= limit) return Ok();
    // The library's field is not const, but it only reads the input.
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
    bz.avail_in = unsigned(n);
    // One input block can expand to many output buffers, so the output buffer is offered again on
    // each pass.
    while (bz.avail_in > 0 && !ended && written < limit) {
      bz.next_out = out.data();
      bz.avail_out = unsigned(out.size());
      int rc = BZ2_bzDecompress(&bz);
      if (rc != BZ_OK && rc != BZ_STREAM_END) return InvalidArgument(StrFormat("bzip2: corrupt data (%d)", rc));
      size_t got = out.size() - bz.avail_out;
      // With limit 100 and 90 bytes written, an output of 64 is cut to 10, and the loop then ends.
      got = size_t(std::min<uint64_t>(got, limit - written));
      RETURN_IF_ERROR(writeAll(file, out.data(), got, path));
      written += got;
      if (rc == BZ_STREAM_END) ended = true;
      // Inside the loop limit - written is above zero, so got is 0 only when the decompressor
      // produced nothing. With input left and room in the output, another pass could repeat
      // forever.
      if (got == 0 && rc == BZ_OK && bz.avail_in > 0 && bz.avail_out > 0) {
        return InvalidArgument("bzip2: decompressor made no progress");
      }
    }
    return Ok();
  }
};

}  // namespace

EnsureOptions DefaultEnsureOptions(const std::string& dataDir) {
  EnsureOptions o;
  o.dataDir = dataDir;
  std::string exe = SelfExePath();
  if (!exe.empty()) o.exeDir = Utf8String(Utf8Path(exe).parent_path());
  return o;
}

// Hashes the file block by block and compares hex text; want may be in either case. The context
// frees itself on each return, while the file is closed by hand.
Status Verify(const std::string& path, const std::string& want) {
  FILE* f = OpenFile(path, "rb");
  if (!f) return ErrnoError(errno, "open " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    std::fclose(f);
    return Internal("SHA-256 unavailable");
  }
  std::vector<uint8_t> buf(kBlock);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) EVP_DigestUpdate(sha.get(), buf.data(), n);
    // A short read means the end or an error, and ferror tells which. The error is built before
    // fclose, which could change errno.
    if (n < buf.size()) {
      if (std::ferror(f)) {
        Error e = ErrnoError(errno, "read " + path);
        std::fclose(f);
        return e;
      }
      break;
    }
  }
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &len) != 1) return Internal("SHA-256 failed");
  // An empty want is refused outright, so a missing digest never lets a file pass.
  if (want.empty() || HexEncode(digest, len) != ToLower(want)) {
    return Error(ErrCode::kDataLoss, path + ": checksum mismatch");
  }
  return Ok();
}

// Streams the body through the decompressor into path + ".tmp", checks the digest of the
// decompressed file and only then renames it to path. Any return before keep is set destroys the
// Unpacker, which removes the temporary file. Network reads are awaited here, while decompression,
// file writes and hashing run on the worker pool.
Task<Status> Download(std::string url, std::string path, std::string sha256, uint64_t maxSize, Duration timeout) {
  WorkerPool& pool = WorkerPool::Default();
  HttpGetOptions ho;
  ho.timeout = timeout;
  ho.proxy = "";  // the codec comes straight from its server
  CO_ASSIGN_OR_RETURN(auto resp, co_await HttpGet(url, ho));
  if (resp->status() != 200) {
    resp->Close();
    co_return Unavailable(StrFormat("download %s: HTTP %d", url.c_str(), resp->status()));
  }
  auto up = std::make_unique<Unpacker>();
  up->path = path + ".tmp";
  up->limit = maxSize;
  Unpacker& u = *up;
  CO_RETURN_IF_ERROR(co_await pool.Run([&u]() { return u.open(); }));
  std::vector<uint8_t> block(kBlock);
  size_t n = 0;
  for (;;) {
    auto r = co_await resp->Read(std::span<uint8_t>(block));
    if (!r.has_value()) {
      resp->Close();
      co_return Error(r.error().code(), StrFormat("download %s: %s", url.c_str(), r.error().text().c_str()));
    }
    n = *r;
    if (n == 0) break;
    // The references stay valid because this coroutine's frame holds the objects, and the next
    // read into block starts only after the task is done.
    CO_RETURN_IF_ERROR(co_await pool.Run([&u, &block, &n]() { return u.feed(block.data(), n); }));
    // Past the limit the digest cannot match; after the end of the compressed stream nothing counts.
    if (u.written >= u.limit || u.ended) break;
  }
  resp->Close();
  // The body ended before the compressed stream did. Output that reached the limit is not judged
  // here but by the digest.
  if (!u.ended && u.written < u.limit) {
    co_return InvalidArgument(StrFormat("download %s: truncated bzip2 data", url.c_str()));
  }
  Status checked = co_await pool.Run([&u, &sha256]() -> Status {
    // Closing first flushes the buffered bytes and reports a late write error; Verify then reopens
    // the file by its path.
    RETURN_IF_ERROR(u.closeFile());
    return Verify(u.path, sha256);
  });
  CO_RETURN_IF_ERROR(checked);
  CO_RETURN_IF_ERROR(RenameFile(u.path, path));
  // Set after the rename, so that a failed rename still removes the temporary file.
  u.keep = true;
  co_return Ok();
}

// Tries the program's folder, the data folder, the system's library and finally a download, in
// that order. Each file check and load runs on the worker pool, as both may block.
Task<Status> Ensure(EnsureOptions o) {
  WorkerPool& pool = WorkerPool::Default();
  std::vector<std::string> folders;
  if (!o.exeDir.empty()) folders.push_back(o.exeDir);
  if (!o.dataDir.empty()) folders.push_back(o.dataDir);
  // A copy of our own is used only when its digest is the expected one.
  if (!o.sha256.empty()) {
    for (const std::string& dir : folders) {
      std::string path = Utf8String(Utf8Path(dir) / o.fileName);
      Status ok = co_await pool.Run([&path, &o]() { return Verify(path, o.sha256); });
      // The first copy with the right digest ends the search: if it fails to load, that error is
      // returned and nothing else is tried.
      if (ok.has_value()) co_return co_await pool.Run([&path]() { return Load(path); });
    }
  }
  // The system's library, found by the loader's search path; Load logs why one is refused.
  for (const std::string& name : o.systemNames) {
    Status st = co_await pool.Run([&name]() { return Load(name); });
    if (st.has_value()) co_return Ok();
  }
  // Without a digest Verify would refuse whatever arrived, so no download is started.
  if (o.url.empty() || o.sha256.empty() || o.dataDir.empty()) {
    co_return Unavailable("openh264: no usable library found and no download configured");
  }
  std::string path = Utf8String(Utf8Path(o.dataDir) / o.fileName);
  Logf("downloading OpenH264 %s from %s", o.fileName.c_str(), o.url.c_str());
  // The file lands in the data folder under the name searched above, so a later call finds it
  // without downloading.
  CO_RETURN_IF_ERROR(co_await Download(o.url, path, o.sha256, o.maxSize, o.timeout));
  co_return co_await pool.Run([&path]() { return Load(path); });
}

}  // namespace corvane::h264
