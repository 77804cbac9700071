/*
 * Builds the path of a user's agent data folder and creates that folder with its parents, handing
 * it to the user through an open descriptor.
 */
#include "service/service_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

std::string AgentDataDir(uid_t uid, const std::string& base) {
  return base + "/agent/" + std::to_string(uid);
}

Status PrepareAgentDataDir(uid_t uid, gid_t gid, const std::string& base) {
  for (const std::string& dir : {base, base + "/agent"}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError(errno, "create " + dir);
  }
  const std::string dir = AgentDataDir(uid, base);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(errno, "create " + dir);
  // O_NOFOLLOW makes the open fail on a symbolic link, and fchown and fchmod then act on the
  // folder opened here, even if its name is changed meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + dir);
  Status st = Ok();
  if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, 0700) != 0) st = ErrnoError(errno, "own " + dir);
  ::close(fd);
  return st;
}

}  // namespace corvane
