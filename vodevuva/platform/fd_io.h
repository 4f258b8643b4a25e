#pragma once
// Descriptor helpers shared by the platform's file and process layers (not part of its interface).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_status.h"

namespace qm::pf::fdio {

inline void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Closes and forgets, so a second call is harmless.
inline void closeAndClear(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns one descriptor; close() reports the result, since a failed close may mean lost data.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { closeFd(fd_); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    closeFd(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool close() {
    const int fd = release();
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

inline bool writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a small file (a /proc file, say, whose size reads as 0) to its end or `max` bytes,
// through a descriptor no child inherits. False when it cannot be opened or read.
inline bool readSmallFile(const char* path, std::string& out, std::size_t max) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > max) out.resize(max);
  return ok;
}

inline FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::FILE;
  if (S_ISDIR(mode)) return FileKind::DIRECTORY;
  if (S_ISLNK(mode)) return FileKind::SYMLINK;
  return FileKind::OTHER;
}

inline FileStatus statusOf(const struct stat& st) {
  FileStatus status;
  status.kind = kindOf(st.st_mode);
  if (status.kind == FileKind::FILE) status.size = static_cast<std::int64_t>(st.st_size);
  return status;
}

}  // namespace qm::pf::fdio
