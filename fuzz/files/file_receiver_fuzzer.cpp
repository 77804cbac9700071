// Fuzzes the receiver with sequences of transfer records and file-data messages against a real
// folder: whatever arrives, nothing is written outside the destination, no partial file or open file
// outlives the jobs (unless the peer named a file so), and the bytes on disk never exceed what the jobs announced.
//
// Input: records one after the other, each chosen by one byte: an "fx" record built from fields
// (op, job, file id, a path that may be deep, size, total), an "fx" record as raw JSON text, or a
// file-data message.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/encoding.h"
#include "files/fx.h"
#include "files/receiver.h"

namespace fs = std::filesystem;
using namespace corvane::files;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Memory-backed /dev/shm unless TMPDIR says otherwise: every run makes and removes files, and on
// a disk that is ten times slower.
fs::path scratch() {
  std::error_code ec;
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

const std::string& root() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& r = *new std::string([] {
    // The checks below walk deep trees with one descriptor per level.
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::string tmpl = (scratch() / "corvane-fuzz-rx-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    fs::create_directories(tmpl + "/outside");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return tmpl;
  }());
  return r;
}

std::string pathFrom(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      // Deep: a part repeated up to 3,000 times, then a name.
      std::string part = in.ConsumeRandomLengthString(8);
      int n = in.ConsumeIntegralInRange<int>(1, 3000);
      std::string rel;
      for (int i = 0; i < n; i++) rel += part + "/";
      return rel + in.ConsumeRandomLengthString(16);
    }
    case 1: {
      static const char* kNames[] = {"a", "a/b", "a/b/c.txt", "x.txt", "T/x.txt", "../x", "a/../b", "",
                                     "/abs", "a//b", ".", "C:\\x", "a.hvpart", "a/", "dir/x (1).txt"};
      return kNames[in.ConsumeIntegralInRange<size_t>(0, sizeof kNames / sizeof *kNames - 1)];
    }
    case 2:
      return std::string(in.ConsumeIntegralInRange<size_t>(1, 300), 'n');
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

bool endsWithPart(const std::string& name) {
  const std::string suffix = kPartSuffix;
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

uintmax_t bytesUnder(const std::string& dir, bool& partial) {
  uintmax_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    check(!it->is_symlink());
    if (it->is_regular_file()) {
      n += it->file_size();
      std::string name = it->path().filename().string();
      if (endsWithPart(name)) partial = true;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string dest = root() + "/dest";
  fs::create_directories(dest);
  Receiver rx;
  rx.maxOpenFiles = 8;
  static const char* kJobs[] = {"j", "k", "unknown"};
  check(rx.Expect("j", dest).has_value());
  check(rx.Expect("k", dest).has_value());
  // Upper bound of what the jobs may write: every total a "start" announced.
  unsigned __int128 announced = 0;
  // A file the peer itself named "*.hvpart" is a completed file, not a partial one.
  bool namedPart = false;
  static const char* kOps[] = {"start", "mkdir", "begin", "end", "done", "error", "cancel", "bogus"};
  for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; steps++) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1: {
        FX m;
        m.op = kOps[in.ConsumeIntegralInRange<size_t>(0, 7)];
        m.job = kJobs[in.ConsumeIntegralInRange<size_t>(0, 2)];
        m.fid = in.ConsumeIntegralInRange<uint32_t>(0, 12);
        if (m.op == "mkdir" || m.op == "begin") m.rel = pathFrom(in);
        m.size = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 100) : in.ConsumeIntegral<int64_t>();
        m.total = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 200) : in.ConsumeIntegral<int64_t>();
        if (m.op == "start" && m.total > 0 && m.job != "unknown") announced += uint64_t(m.total);
        if (m.op == "begin" && endsWithPart(m.rel)) namedPart = true;
        (void)rx.Handle(m);
        break;
      }
      case 2: {
        std::string text = in.ConsumeRandomLengthString(512);
        auto m = FX::Decode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        if (m) {
          if (m->op == "start" && m->total > 0 && rx.HasJob(m->job)) announced += uint64_t(m->total);
          if (m->op == "begin" && endsWithPart(m->rel)) namedPart = true;
          (void)rx.Handle(*m);
        }
        break;
      }
      default: {
        uint32_t fid = in.ConsumeIntegralInRange<uint32_t>(0, 12);
        std::string body = in.ConsumeRandomLengthString(300);
        corvane::Bytes msg(4 + body.size());
        PutDataFid(msg.data(), fid);
        std::copy(body.begin(), body.end(), msg.begin() + 4);
        (void)rx.Data(msg);
        break;
      }
    }
  }
  rx.AbortAll();
  check(rx.OpenFiles() == 0);
  bool partial = false;
  uintmax_t written = bytesUnder(dest, partial);
  check(!partial || namedPart);
  check(written <= announced);
  // Nothing outside the destination.
  for (const auto& e : fs::directory_iterator(root())) {
    std::string n = e.path().filename().string();
    check(n == "dest" || n == "outside");
  }
  check(fs::is_empty(root() + "/outside"));
  std::error_code ec;
  fs::remove_all(dest, ec);
  check(!ec);
  return 0;
}
