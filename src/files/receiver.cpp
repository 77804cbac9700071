#include "files/receiver.h"

#include <algorithm>
#include <string>

#include "core/strings.h"
#include "files/internal/receiver_io.h"
#include "files/names.h"

namespace corvane::files {

namespace {

using namespace internal;

constexpr size_t kPartSuffixLen = std::char_traits<char>::length(kPartSuffix);
// The folders a job created are remembered (for removal when it fails) up to this many bytes of
// names; folders created beyond it stay when the job fails.
constexpr size_t kMaxMadeBytes = 16u << 20;
// Per-(folder, name) counters kept at most; the table starts over when full.
constexpr size_t kMaxNameCounters = 4096;

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

Receiver::~Receiver() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [fid, f] : files_) {
    CloseFile(f.fd);
    RemoveFileAt(*f.dir, f.tmp);
  }
}

bool Receiver::HasJob(const std::string& job) {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.count(job) > 0;
}

size_t Receiver::OpenFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.size();
}

Status Receiver::Expect(const std::string& job, const std::string& dest) {
  // The destination itself is the user's choice (a link to a folder is fine); nothing below it is
  // reached other than through this folder.
  ASSIGN_OR_RETURN(Folder destFolder, OpenDestination(dest));
  std::lock_guard<std::mutex> lock(mu_);
  // A job of the same id is replaced; its open files would otherwise be lost track of.
  if (jobs_.count(job)) abortLocked(job, "@fx.cancelled");
  RxJob j;
  j.dest = dest;
  j.destFd = std::move(destFolder);
  jobs_[job] = std::move(j);
  return Ok();
}

void Receiver::progress(const std::string& id, RxJob& j, bool force, bool done, const std::string& err) {
  if (!OnProgress) return;
  auto t = now();
  // A skipped report loses nothing, because bytes is a running sum: after a report at 0 ms, a call
  // at 150 ms is dropped and one at 200 ms carries everything received so far.
  if (!force && t - j.last < std::chrono::milliseconds(200)) return;
  j.last = t;
  Progress p;
  p.job = id;
  p.name = j.name;
  p.bytes = j.bytes;
  p.total = j.total;
  p.done = done;
  p.err = err;
  OnProgress(p);
}

std::string Receiver::freeName(intptr_t dirFd, const std::string& name, bool withPart) {
  auto isTaken = [&](const std::string& c) { return Taken(dirFd, c) || (withPart && Taken(dirFd, c + kPartSuffix)); };
  if (!isTaken(name)) return name;
  std::string base = name, ext;
  if (auto dot = name.find_last_of('.'); dot != std::string::npos) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // Numbers below the counter were taken when last looked at: the search goes on from there, so the
  // same name sent n times into one folder costs n steps in all, not n * n / 2.
  unsigned long* next = nullptr;
  uint64_t dev = 0, ino = 0;
  if (FolderIdentity(dirFd, &dev, &ino)) {
    if (nextFree_.size() >= kMaxNameCounters) nextFree_.clear();
    next = &nextFree_[NameKey(dev, ino, name)];
  }
  for (unsigned long n = next && *next > 1 ? *next : 1;; n++) {
    std::string cand = base + " (" + std::to_string(n) + ")" + ext;
    if (!isTaken(cand)) {
      if (next) *next = n + 1;
      return cand;
    }
  }
}

Result<std::vector<std::string>> Receiver::resolve(RxJob& j, const std::string& rel, size_t reserve) {
  ASSIGN_OR_RETURN(auto parts, safeRel(rel));
  RETURN_IF_ERROR(PathFits(j.dest.size(), rel, parts, reserve));
  auto it = j.topMap.find(parts[0]);
  if (it == j.topMap.end()) it = j.topMap.emplace(parts[0], freeName(*j.destFd, parts[0], false)).first;
  parts[0] = it->second;
  return parts;
}

Result<Receiver::DirFd> Receiver::openFolders(RxJob& j, const std::vector<std::string>& parts, size_t n) {
  if (n == 0) return j.destFd;
  std::string rel = joinParts(parts, n);
  if (j.lastDirFd && rel == j.lastDir) return j.lastDirFd;
  // Start from the last folder when this one is below it (a tree arrives depth-first), else from
  // the destination; every part is opened without following a link, and created when missing.
  size_t i = 0;
  DirFd cur = j.destFd;
  if (j.lastDirFd && rel.size() > j.lastDir.size() && rel.compare(0, j.lastDir.size(), j.lastDir) == 0 &&
      rel[j.lastDir.size()] == '/') {
    cur = j.lastDirFd;
    i = size_t(std::count(j.lastDir.begin(), j.lastDir.end(), '/')) + 1;
  } else {
    int code = 0;
    if (internal::Handle fd = OpenBeneath(*j.destFd, rel, &code); fd != kNoHandle) {
      i = n;
      cur = AdoptFolder(fd);
    }
  }
  // Folders first..i-1 were created by this walk; they are remembered even when it fails midway.
  size_t first = n;
  auto remember = [&](size_t upTo) {
    if (first >= upTo) return;
    std::string made = joinParts(parts, upTo);
    if (j.madeBytes + made.size() > kMaxMadeBytes) return;
    j.madeBytes += made.size();
    j.made.push_back({std::move(made), upTo - first});
  };
  for (; i < n; i++) {
    int code = 0;
    internal::Handle fd = OpenChildFolder(*cur, parts[i], &code);
    bool madeHere = false;
    if (fd == kNoHandle && IsNotFound(code)) {
      if (int made = MakeChildFolder(*cur, parts[i]); made == 0) {
        madeHere = true;
        if (first == n) first = i;
      } else if (!IsExists(made)) {
        remember(i);
        return SystemError(made);
      }
      fd = OpenChildFolder(*cur, parts[i], &code);
    }
    // A link or a file where a folder belongs fails the job.
    if (fd == kNoHandle) {
      remember(madeHere ? i + 1 : i);
      return SystemError(code);
    }
    cur = AdoptFolder(fd);
  }
  remember(n);
  j.lastDir = std::move(rel);
  j.lastDirFd = cur;
  return cur;
}

void Receiver::removeMade(RxJob& j) {
  // Latest first, deepest first: a folder that is not empty (a completed file is in it) stays, and
  // so do the folders above it.
  for (auto it = j.made.rbegin(); it != j.made.rend(); ++it) {
    std::string rel = it->rel;
    for (size_t k = 0; k < it->levels; k++) {
      auto slash = rel.find_last_of('/');
      std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      int code = 0;
      internal::Handle pfd = OpenBeneath(*j.destFd, parent, &code);
      if (pfd == kNoHandle) break;
      Folder parentFolder = AdoptFolder(pfd);
      if (!RemoveFolderAt(*parentFolder, name)) break;
      rel = std::move(parent);
    }
  }
  j.made.clear();
  j.madeBytes = 0;
}

void Receiver::dropFile(uint32_t fid, bool removeTmp) {
  auto it = files_.find(fid);
  if (it == files_.end()) return;
  CloseFile(it->second.fd);
  if (removeTmp) RemoveFileAt(*it->second.dir, it->second.tmp);
  files_.erase(it);
}

void Receiver::abortLocked(const std::string& idRef, const std::string& reason) {
  // A copy: idRef may be the key of the entry erased below (AbortAll passes it).
  const std::string id = idRef;
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  for (uint32_t fid : it->second.children) dropFile(fid, true);
  it->second.children.clear();
  RxJob j = std::move(it->second);
  jobs_.erase(it);
  j.lastDirFd.reset();
  removeMade(j);
  progress(id, j, true, true, reason);
}

void Receiver::Abort(const std::string& job, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  abortLocked(job, reason);
}

// Each pass erases the first job, which is what ends the loop.
void Receiver::AbortAll() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!jobs_.empty()) abortLocked(jobs_.begin()->first, "@fx.connLost");
}

Status Receiver::begin(const std::string& id, RxJob& j, const FX& m) {
  auto fail = [&](Error e) -> Status {
    abortLocked(id, e.text());
    return e;
  };
  if (files_.count(m.fid)) return fail(Error(ErrCode::kInvalidArgument, "duplicate file id " + std::to_string(m.fid)));
  if (files_.size() >= maxOpenFiles) return fail(Error(ErrCode::kResourceExhausted, "too many open files"));
  auto parts = resolve(j, m.rel, kPartSuffixLen);
  if (!parts.has_value()) return fail(parts.error());
  auto dir = openFolders(j, *parts, parts->size() - 1);
  if (!dir.has_value()) return fail(dir.error());
  RxFile f;
  f.job = id;
  f.dir = *dir;
  f.rel = m.rel;
  f.size = m.size;
  f.wanted = parts->back();
  // A name taken between the search and the exclusive create is searched again.
  int code = 0;
  for (int tries = 0; tries < 100; tries++) {
    f.final = freeName(**dir, parts->back(), true);
    f.tmp = f.final + kPartSuffix;
    f.fd = CreateExclusive(**dir, f.tmp, &code);
    if (f.fd != kNoHandle || !IsExists(code)) break;
  }
  if (f.fd == kNoHandle) return fail(SystemError(code));
  files_.emplace(m.fid, std::move(f));
  j.children.insert(m.fid);
  j.name = m.rel;
  return Ok();
}

Status Receiver::end(const std::string& id, RxJob& j, const FX& m) {
  if (!j.children.count(m.fid)) return Ok();
  j.children.erase(m.fid);
  RxFile f = files_[m.fid];
  files_.erase(m.fid);
  const internal::Handle dir = *f.dir;
  auto fail = [&](int e) -> Status {
    RemoveFileAt(dir, f.tmp);
    Error err = SystemError(e);
    abortLocked(id, err.text());
    return err;
  };
  if (int e = CloseFile(f.fd); e != 0) return fail(e);
  // Never replace what appeared under the final name while the file was written: pick the next free
  // name instead.
  std::string target = f.final;
  int last = 0;
  for (int tries = 0; tries < 1000; tries++) {
    last = RenameNoReplace(dir, f.tmp, target);
    if (last == 0) return Ok();
    if (!IsExists(last)) return fail(last);
    target = freeName(dir, f.wanted, true);
  }
  return fail(last);
}

Status Receiver::Handle(const FX& m) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(m.job);
  if (it == jobs_.end()) {
    if (m.op == "start" || m.op == "begin" || m.op == "mkdir") return Error(ErrCode::kNotFound, "@fx.unknownJob");
    return Ok();
  }
  RxJob& j = it->second;
  std::string reason = m.err.empty() ? "@fx.cancelled" : m.err;
  if (m.op == "start") {
    j.total = m.total;
    progress(m.job, j, true, false, "");
  } else if (m.op == "mkdir") {
    auto parts = resolve(j, m.rel, 0);
    if (!parts.has_value()) {
      abortLocked(m.job, parts.error().text());
      return parts.error();
    }
    if (auto dir = openFolders(j, *parts, parts->size()); !dir.has_value()) {
      Error err = dir.error();
      abortLocked(m.job, err.text());
      return err;
    }
  } else if (m.op == "begin") {
    return begin(m.job, j, m);
  } else if (m.op == "end") {
    return end(m.job, j, m);
  } else if (m.op == "done") {
    // A file begun and never ended is incomplete: it is deleted, not kept under its final name.
    for (uint32_t fid : j.children) dropFile(fid, true);
    j.children.clear();
    progress(m.job, j, true, true, "");
    jobs_.erase(it);
  } else if (m.op == "error" || m.op == "cancel") {
    abortLocked(m.job, reason);
  }
  return Ok();
}

std::pair<std::string, Status> Receiver::Data(std::span<const uint8_t> msg) {
  auto fid = DataFid(msg);
  if (!fid || msg.size() <= kDataHeaderSize) return {"", Ok()};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(*fid);
  if (it == files_.end()) return {"", Ok()};
  RxFile& f = it->second;
  std::string job = f.job;
  auto jt = jobs_.find(job);
  auto content = msg.subspan(kDataHeaderSize);
  const int64_t n = int64_t(content.size());
  // The sender said how much is coming: a file or a job that grows beyond it is refused whole.
  Status st = Ok();
  if (n > f.size - f.written) {
    st = Error(ErrCode::kInvalidArgument, StrFormat("more data than announced for %s (%lld bytes)",
                                                    Quote(f.rel).c_str(), static_cast<long long>(f.size)));
  } else if (jt != jobs_.end() && n > jt->second.total - jt->second.bytes) {
    st = Error(ErrCode::kInvalidArgument, StrFormat("more data than announced for the job (%lld bytes)",
                                                    static_cast<long long>(jt->second.total)));
  } else {
    if (int e = WriteAll(f.fd, content.data(), content.size()); e != 0) st = SystemError(e);
  }
  if (!st.has_value()) {
    abortLocked(job, st.error().text());
    return {job, st.error()};
  }
  f.written += n;
  if (jt != jobs_.end()) {
    jt->second.bytes += n;
    progress(job, jt->second, false, false, "");
  }
  return {"", Ok()};
}

}  // namespace corvane::files
