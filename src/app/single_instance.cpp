/*
 * Takes a non-blocking flock on a file chosen by role and keeps the descriptor open, because
 * closing it releases the lock.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

bool SingleInstance::Acquire(const std::string& dir, bool agent) {
  std::string path = dir + "/" + (agent ? kAgentInstanceLock : kSingleInstanceLock);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // Other lock errors also let the program run, though held() stays false.
    return e != EWOULDBLOCK;
  }
  fd_ = fd;
  return true;
}

}  // namespace corvane
