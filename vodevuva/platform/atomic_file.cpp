#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/random.h"

namespace qm::pf {
namespace {

void syncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool fail(std::string* error, const std::string& what, int err) {
  if (error) *error = what + ": " + std::strerror(err);
  return false;
}

}  // namespace

bool writeFileAtomic(const std::filesystem::path& file, std::string_view content, unsigned mode,
                     std::string* error) {
  const auto dir = file.parent_path();
  if (!dir.empty()) makePrivateDirectories(dir);

  static const char kHex[] = "0123456789abcdef";
  unsigned char rnd[8];
  secureRandomBytes(rnd, sizeof rnd);
  std::string suffix = ".tmp-";
  for (unsigned char b : rnd) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  std::filesystem::path tmp = file;
  tmp += suffix;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(error, "cannot create " + tmp.string(), errno);
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for

  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(error, "cannot write " + tmp.string(), err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(error, "cannot flush " + tmp.string(), err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, "cannot close " + tmp.string(), err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, "cannot replace " + file.string(), err);
  }
  syncDirectory(dir);
  return true;
}

bool removeFileDurable(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return false;
  syncDirectory(file.parent_path());
  return true;
}

}  // namespace qm::pf
