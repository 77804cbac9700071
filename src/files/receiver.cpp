/*
 * Writes incoming files under temporary names and moves each to its final name when its transfer
 * ends. Expect creates a job, Handle finds it by job id and acts on the operation, and Data finds
 * its file by file id alone. jobs_ and files_ are tied together by each job's children set, so
 * they have to change together under mu_. The public methods take that mutex, which is not
 * recursive; the private helpers expect it to be held already. A failure while creating, writing
 * or finishing an entry ends the whole job through abortLocked.
 */
#include "files/receiver.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/names.h"

namespace corvane::files {

namespace {

std::string sysErr(int e) { return std::strerror(e); }

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates folder p and its missing parents (0755). An existing folder is fine; anything else there is
// an error.
Status mkdirAll(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError(ENOTDIR, "mkdir " + p);
  }
  auto slash = p.find_last_of('/');
  // Parents come first: for "/a/b/c" the recursion works back to the nearest existing folder, and
  // slash > 0 stops it at the root.
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(mkdirAll(p.substr(0, slash)));
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError(errno, "mkdir " + p);
  return Ok();
}

std::string dirOf(const std::string& p) {
  auto s = p.find_last_of('/');
  // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
  return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}
std::string baseOf(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// A file name in folder that is free both as itself and with the partial-file suffix, numbered the
// way uniqueName numbers names.
std::string freeFileName(const std::string& folder, const std::string& name) {
  std::string prefix = folder == "/" ? "/" : folder + "/";
  // A partial file reserves its final name too: while "a.txt.hvpart" is being written, a second
  // "a.txt" becomes "a (1).txt".
  auto taken = [&](const std::string& c) { return exists(prefix + c) || exists(prefix + c + kPartSuffix); };
  if (!taken(name)) return name;
  std::string base = name, ext;
  if (auto dot = name.find_last_of('.'); dot != std::string::npos) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned long n = 1;; n++) {
    std::string cand = base + " (" + std::to_string(n) + ")" + ext;
    if (!taken(cand)) return cand;
  }
}

Status writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(ErrCode::kUnknown, sysErr(errno), errno);
    }
    // write may accept fewer bytes than asked, so the loop goes on with the rest.
    p += w;
    n -= size_t(w);
  }
  return Ok();
}

}  // namespace

// Whatever is still in files_ is unfinished, since end takes a file out before renaming it. No
// progress is reported from here.
Receiver::~Receiver() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [fid, f] : files_) {
    ::close(f.fd);
    ::unlink(f.tmp.c_str());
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
  struct stat st;
  // Both checks come before the replacement below, so a bad destination leaves a running job of
  // the same id untouched.
  if (::stat(dest.c_str(), &st) != 0) return Error(ErrCode::kNotFound, sysErr(errno), errno);
  if (!S_ISDIR(st.st_mode)) return Error(ErrCode::kInvalidArgument, "@fx.notFolder");
  std::lock_guard<std::mutex> lock(mu_);
  // A job of the same id is replaced; its open files would otherwise be lost track of.
  if (jobs_.count(job)) abortLocked(job, "@fx.cancelled");
  RxJob j;
  j.dest = dest;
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

Result<std::string> Receiver::resolve(RxJob& j, const std::string& rel) {
  ASSIGN_OR_RETURN(auto parts, safeRel(rel));
  auto it = j.topMap.find(parts[0]);
  // The name chosen for a top-level part is kept for the whole job. If "photos" already exists, it
  // maps to "photos (1)", and a later "photos/a.jpg" lands there as well; asking uniqueName again
  // would give "photos (2)" and split the folder.
  if (it == j.topMap.end()) it = j.topMap.emplace(parts[0], uniqueName(j.dest, parts[0])).first;
  std::string out = j.dest;
  if (out.empty() || out.back() != '/') out += '/';
  out += it->second;
  for (size_t i = 1; i < parts.size(); i++) out += "/" + parts[i];
  return out;
}

// Leaves the job's children set alone, so callers can loop over that set while dropping files and
// must clear it themselves.
void Receiver::dropFile(uint32_t fid, bool removeTmp) {
  auto it = files_.find(fid);
  if (it == files_.end()) return;
  ::close(it->second.fd);
  if (removeTmp) ::unlink(it->second.tmp.c_str());
  files_.erase(it);
}

void Receiver::abortLocked(const std::string& idRef, const std::string& reason) {
  // A copy: idRef may be the key of the entry erased below (AbortAll passes it).
  const std::string id = idRef;
  // An id no longer registered is ignored, so aborting twice gives one final report.
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  for (uint32_t fid : it->second.children) dropFile(fid, true);
  it->second.children.clear();
  // The job is moved out so that the last report can still read it after the erase. References to
  // the map entry dangle from here on, so callers holding an RxJob& must return without using it.
  RxJob j = std::move(it->second);
  jobs_.erase(it);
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
  // File ids must be unique across all jobs, not just within one, because a data message names no
  // job.
  if (files_.count(m.fid)) return fail(Error(ErrCode::kInvalidArgument, "duplicate file id " + std::to_string(m.fid)));
  if (files_.size() >= maxOpenFiles) return fail(Error(ErrCode::kResourceExhausted, "too many open files"));
  auto final = resolve(j, m.rel);
  if (!final.has_value()) return fail(final.error());
  std::string folder = dirOf(*final);
  if (auto st = mkdirAll(folder); !st.has_value()) {
    // When there is an error number, its plain system text replaces the message that mkdirAll
    // built with the path.
    int e = st.error().sysErr();
    return fail(Error(st.error().code(), e ? sysErr(e) : st.error().text(), e));
  }
  // resolve only frees the top-level name; this covers clashes deeper down and a file sent twice
  // in one job.
  std::string name = freeFileName(folder, baseOf(*final));
  RxFile f;
  f.job = id;
  f.final = folder + "/" + name;
  f.tmp = f.final + kPartSuffix;
  f.fd = ::open(f.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f.fd < 0) return fail(Error(ErrCode::kUnknown, sysErr(errno), errno));
  // Registered only after a successful open, so each entry has a descriptor to close and a partial
  // file to delete.
  files_.emplace(m.fid, std::move(f));
  j.children.insert(m.fid);
  j.name = m.rel;
  return Ok();
}

Status Receiver::end(const std::string& id, RxJob& j, const FX& m) {
  // Ignores ids that this job does not own, so one job cannot finish another's file.
  if (!j.children.count(m.fid)) return Ok();
  j.children.erase(m.fid);
  RxFile f = files_[m.fid];
  // Taken out of both containers before closing; otherwise abortLocked, called by fail, would
  // close the same descriptor a second time.
  files_.erase(m.fid);
  auto fail = [&](int e) -> Status {
    ::unlink(f.tmp.c_str());
    Error err(ErrCode::kUnknown, sysErr(e), e);
    abortLocked(id, err.text());
    return err;
  };
  // Some file systems report a failed write only at close, so the file gets its final name only if
  // this succeeds.
  if (::close(f.fd) != 0) return fail(errno);
  // Never replace what appeared under the final name while the file was written: pick the next free
  // name instead.
  std::string folder = dirOf(f.final), target = f.final;
  for (int tries = 0; tries < 1000; tries++) {
    if (::renameat2(AT_FDCWD, f.tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Ok();
    if (errno == EINVAL || errno == ENOSYS) {
      // File systems without RENAME_NOREPLACE: link + unlink gives the same "never replace".
      if (::link(f.tmp.c_str(), target.c_str()) == 0) {
        ::unlink(f.tmp.c_str());
        return Ok();
      }
      if (errno != EEXIST) return fail(errno);
    } else if (errno != EEXIST) {
      return fail(errno);
    }
    // The partial file still exists, so freeFileName sees the first name as taken and moves on to
    // a numbered one, such as "a (1).txt" for "a.txt".
    target = folder + "/" + freeFileName(folder, baseOf(f.final));
  }
  return fail(EEXIST);
}

Status Receiver::Handle(const FX& m) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(m.job);
  if (it == jobs_.end()) {
    // Other operations for an unknown job are accepted silently, as they may still arrive after
    // the job was aborted here.
    if (m.op == "start" || m.op == "begin" || m.op == "mkdir") return Error(ErrCode::kNotFound, "@fx.unknownJob");
    return Ok();
  }
  RxJob& j = it->second;
  std::string reason = m.err.empty() ? "@fx.cancelled" : m.err;
  if (m.op == "start") {
    j.total = m.total;
    progress(m.job, j, true, false, "");
  } else if (m.op == "mkdir") {
    auto p = resolve(j, m.rel);
    if (!p.has_value()) {
      abortLocked(m.job, p.error().text());
      return p.error();
    }
    if (auto st = mkdirAll(*p); !st.has_value()) {
      int e = st.error().sysErr();
      Error err(st.error().code(), e ? sysErr(e) : st.error().text(), e);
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
    // The report reads j, so it has to come before the erase.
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
  // Chunks for a file already dropped or finished are discarded without an error.
  if (it == files_.end()) return {"", Ok()};
  // A copy, because abortLocked erases the file entry that holds this string, and the id is still
  // needed for the return value.
  std::string job = it->second.job;
  auto content = msg.subspan(kDataHeaderSize);
  if (auto st = writeAll(it->second.fd, content.data(), content.size()); !st.has_value()) {
    abortLocked(job, st.error().text());
    return {job, st.error()};
  }
  auto jt = jobs_.find(job);
  if (jt != jobs_.end()) {
    // Counted only after the whole chunk is written, so progress never runs ahead of the writes.
    jt->second.bytes += int64_t(content.size());
    progress(job, jt->second, false, false, "");
  }
  return {"", Ok()};
}

}  // namespace corvane::files
