#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::pf {

namespace {

void setSocketError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string errnoText(int e) { return std::strerror(e); }

bool fillAddress(const std::string& path, sockaddr_un& addr, std::string* error) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    setSocketError(error, "socket path too long or empty: " + path);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Connects without any check: what the stale-socket probe needs.
int rawConnect(const std::string& path, int* err) {
  sockaddr_un addr{};
  if (!fillAddress(path, addr, nullptr)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool checkPrivateDirectory(const std::filesystem::path& dir, bool create, std::string* error) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    setSocketError(error, "cannot create " + dir.string() + ": " + errnoText(errno));
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    setSocketError(error, "cannot use " + dir.string() + ": " + errnoText(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    setSocketError(error, dir.string() + " is not a directory");
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    setSocketError(error, dir.string() + " belongs to another user");
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    setSocketError(error, dir.string() + " is open to other users (mode " + mode + ")");
    return false;
  }
  return true;
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::signal() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the event readable, which is all a waiter needs.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeEvent::drain() {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

UnixListener::~UnixListener() { close(); }

bool UnixListener::listen(const std::string& path, std::string* error) {
  if (fd_ >= 0) {
    setSocketError(error, "already listening on " + path_);
    return false;
  }
  sockaddr_un addr{};
  const std::string temp = path + ".new";
  if (!fillAddress(path, addr, error) || !fillAddress(temp, addr, error)) return false;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!checkPrivateDirectory(dir.empty() ? std::filesystem::path(".") : dir, true, error)) return false;

  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    setSocketError(error, "cannot open " + lockPath + ": " + errnoText(errno));
    return false;
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lockFd);
    setSocketError(error, e == EWOULDBLOCK ? "a core is already listening on " + path
                                     : "cannot lock " + lockPath + ": " + errnoText(e));
    return false;
  }
  auto fail = [&](const std::string& text) {
    ::close(lockFd);
    setSocketError(error, text);
    return false;
  };

  // With the lock held no other listener can appear: a socket that still answers belongs to
  // a process that does not take the lock, one that refuses is stale and gets replaced.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
    int err = 0;
    const int probe = rawConnect(path, &err);
    if (probe >= 0) {
      ::close(probe);
      return fail("a core is already listening on " + path);
    }
    if (err != ECONNREFUSED) return fail("cannot probe " + path + ": " + errnoText(err));
  } else if (errno != ENOENT) {
    return fail("cannot use " + path + ": " + errnoText(errno));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot create a socket: " + errnoText(errno));
  // Bound under a side name and moved into place only once it is 0600 and listening, so the
  // path never names a socket with looser rights or one that refuses connections.
  ::unlink(temp.c_str());
  fillAddress(temp, addr, nullptr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("cannot bind " + temp + ": " + errnoText(e));
  }
  auto failBound = [&](const std::string& text) {
    ::unlink(temp.c_str());
    ::close(fd);
    return fail(text);
  };
  if (::chmod(temp.c_str(), 0600) != 0) return failBound("cannot set the mode of " + temp + ": " + errnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0) return failBound("cannot listen on " + temp + ": " + errnoText(errno));
  if (::stat(temp.c_str(), &st) != 0) return failBound("cannot use " + temp + ": " + errnoText(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return failBound("cannot move the socket to " + path + ": " + errnoText(errno));
  // Non-blocking so a connection that went away between poll and accept cannot block us.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
  lockFd_ = lockFd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

UnixListener::Wait UnixListener::wait(const WakeEvent& wake) {
  if (fd_ < 0 || !wake.valid()) return Wait::Failed;
  pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[0].revents) return Wait::Woken;
    if (fds[1].revents & POLLIN) return Wait::Connection;
    return Wait::Failed;
  }
}

int UnixListener::accept() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int fd;
  do fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;  // accepted descriptors block, whatever the listener's mode
}

void UnixListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the lock; the file stays so no second lock file can race it
    lockFd_ = -1;
  }
}

bool peerIsSameUser(int fd, long* peerUid) {
  if (peerUid) *peerUid = -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (peerUid) *peerUid = static_cast<long>(cred.uid);
  return cred.uid == ::geteuid();
}

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The PID namespace a process runs in, by identity; false when it cannot be looked at.
bool pidNamespaceOf(const std::string& pid, struct stat* st) {
  return ::stat(("/proc/" + pid + "/ns/pid").c_str(), st) == 0;
}

}  // namespace

bool peerInConfinedWorld(int fd, long* peerPid) {
  if (peerPid) *peerPid = -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  // A peer whose pid is 0 lives in a namespace we cannot see into.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0) return true;
  if (peerPid) *peerPid = static_cast<long>(cred.pid);
  // The peer's own descriptor where the kernel hands one out; the process id alone could be
  // taken by another process once the peer has gone.
  int pidfd = -1;
  socklen_t pidfdLen = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLen) != 0) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
  }
  if (pidfd < 0) return true;
  struct stat peer {}, own {};
  const bool looked = pidNamespaceOf(std::to_string(cred.pid), &peer);
  const bool alive = ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
  ::close(pidfd);
  if (!looked || !alive || !pidNamespaceOf("self", &own)) return true;
  return peer.st_dev != own.st_dev || peer.st_ino != own.st_ino;
}

int connectUnixSocket(const std::string& path, std::string* error, int* systemError) {
  if (systemError) *systemError = 0;
  sockaddr_un addr{};
  if (!fillAddress(path, addr, error)) return -1;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!checkPrivateDirectory(dir.empty() ? std::filesystem::path(".") : dir, false, error)) return -1;
  int err = 0;
  const int fd = rawConnect(path, &err);
  if (fd < 0) {
    if (systemError) *systemError = err;
    setSocketError(error, "cannot connect to " + path + ": " + errnoText(err));
    return -1;
  }
  if (!peerIsSameUser(fd)) {
    ::close(fd);
    setSocketError(error, "the listener on " + path + " runs under another user");
    return -1;
  }
  return fd;
}

long sendSome(int fd, const char* data, std::size_t size, bool wait) {
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t n = ::send(fd, data, size, flags);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

bool sendAll(int fd, const char* data, std::size_t size) {
  // A socket takes far less than a large line at once; offering it the rest each time would
  // only make every call look over the whole remainder.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (size > 0) {
    const long n = sendSome(fd, data, std::min(size, kChunk), true);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long receiveSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return -1;
  }
}

namespace {

// 1 once `events` come, 0 when the time is up, -1 on an error; a signal does not restart the time.
int waitPolled(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int waitReadable(int fd, int timeoutMs) { return waitPolled(fd, POLLIN, timeoutMs); }

int waitWritable(int fd, int timeoutMs) { return waitPolled(fd, POLLOUT, timeoutMs); }

void shutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void shutdownSocketInput(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace qm::pf
