#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace qm::pf {

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool DirectoryLock::acquire(const std::filesystem::path& dir, const std::string& name, std::string* error) {
  if (fd_ >= 0) return true;
  elsewhere_ = false;
  if (!makePrivateDirectories(dir)) {
    if (error) *error = "cannot create " + dir.string();
    return false;
  }
  const std::filesystem::path file = dir / name;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    elsewhere_ = e == EWOULDBLOCK;
    if (error)
      *error = e == EWOULDBLOCK ? "another qm-vodevuva already uses " + dir.string()
                                : "cannot lock " + file.string() + ": " + std::strerror(e);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace qm::pf
