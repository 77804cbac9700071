#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/single_instance.h"

namespace corvane {

SingleInstance::~SingleInstance() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool SingleInstance::Acquire(const std::string& dir, bool agent) {
  std::string path = dir + "/" + (agent ? kAgentInstanceLock : kSingleInstanceLock);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e != EWOULDBLOCK;
  }
  handle_ = fd;
  return true;
}

}  // namespace corvane
