#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/own_folders.h"
#include "platform/paths.h"

namespace qm::pf {

namespace {

// Binds an abstract socket named after the directory's device and inode: the name goes with the
// process, and no one can delete it. -1 with EADDRINUSE when another process holds it.
int bindIdentity(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "qm-vodevuva-data-" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (identity_ >= 0) ::close(identity_);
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
  const Reached at = reach(file);
  // Never a wait on a FIFO's other end or a device put at its name.
  const int fd = ::openat(at.fd(), at.rel(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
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
  const int identity = bindIdentity(dir);
  if (identity < 0 && errno == EADDRINUSE) {
    ::close(fd);
    elsewhere_ = true;
    if (error) *error = "another qm-vodevuva already uses " + dir.string();
    return false;
  }
  fd_ = fd;
  identity_ = identity;  // a system without abstract sockets keeps the file lock alone
  return true;
}

}  // namespace qm::pf
