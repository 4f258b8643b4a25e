/*
 * Appends to, truncates, reads and stamps files by path or descriptor, turning the result of
 * system calls into a bool, a FileStatus or an AppendResult. Functions that open a path hand the
 * descriptor to a UniqueFd, so their early returns need no cleanup. The stamps all come from
 * toStamp, so one taken after an append can be compared with one taken later by statFile or
 * readFdWithStamp. Nothing is kept between calls.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_io.h"

namespace qm::pf {
namespace {

using fdio::UniqueFd;
using fdio::writeFully;

void toStamp(const struct stat& st, FileStamp* stamp) {
  if (!stamp) return;
  stamp->device = static_cast<std::uint64_t>(st.st_dev);
  stamp->inode = static_cast<std::uint64_t>(st.st_ino);
  stamp->size = static_cast<std::uint64_t>(st.st_size);
  stamp->mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

bool fail(std::string* error, int err) {
  if (error) *error = std::strerror(err);
  return false;
}


// Best effort: the outcome is dropped, so a directory that cannot be flushed does not turn a
// finished append into a failure. An empty path, the parent of a bare file name, means the current
// directory.
void syncDirectory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}


}  // namespace

FileStatus statFile(const std::filesystem::path& file, FileStamp* stamp, std::string* error) {
  FileStatus status;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    status.error = errno;
    if (status.error != ENOENT) fail(error, status.error);
    return status;
  }
  toStamp(st, stamp);
  if (S_ISREG(st.st_mode)) {
    status.kind = FileKind::FILE;
    status.size = static_cast<std::int64_t>(st.st_size);
  } else {
    status.kind = S_ISDIR(st.st_mode) ? FileKind::DIRECTORY : FileKind::OTHER;
  }
  return status;
}

// Reads from the descriptor's current offset, so the whole file comes back only if the caller has
// not moved it.
bool readFdWithStamp(int fd, std::string& content, FileStamp* stamp) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  toStamp(st, stamp);
  content.clear();
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  content.resize(expected + 1);  // one spare byte shows whether the file grew meanwhile
  std::size_t have = 0;
  for (;;) {
    // A full buffer says nothing about the end of the file; only a read of 0 does. A 10-byte file
    // starts with 11 bytes of room, and if it grew enough to fill them the buffer goes to 11 * 2 +
    // 4096 = 4118.
    if (have == content.size()) content.resize(content.size() * 2 + 4096);
    ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  content.resize(have);
  return true;
}

bool readFileRange(const std::filesystem::path& file, std::uint64_t offset, std::size_t length,
                   std::string& out) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.resize(length);
  std::size_t have = 0;
  while (have < length) {
    ssize_t n = ::pread(fd.get(), out.data() + have, length - have,
                        static_cast<off_t>(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file ended early. `out` stays at `length` bytes, so its content counts only when true is
    // returned.
    if (n == 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

bool truncateDurable(const std::filesystem::path& file, std::uint64_t size, std::string* error) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(error, errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail(error, errno);
  if (::fdatasync(fd.get()) != 0) return fail(error, errno);
  if (!fd.close()) return fail(error, errno);
  return true;
}

AppendResult appendDurable(const std::filesystem::path& file, std::string_view bytes,
                           FileStamp* after, std::string* error) {
  auto failed = [error](AppendResult result) {
    if (error) *error = std::strerror(errno);
    return result;
  };
  bool created = false;
  // Opening without O_CREAT first tells an old file from a new one, whose directory must be
  // flushed. If another process creates it between the two opens, O_EXCL gives EEXIST and the
  // third open takes that file.
  int raw = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = raw >= 0;
    if (raw < 0 && errno == EEXIST) raw = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (raw < 0) return failed(AppendResult::OpenFailed);
  UniqueFd fd(raw);
  // From here on a failure does not mean an unchanged file: some or all of the bytes may already
  // be appended.
  if (!writeFully(fd.get(), std::string_view(bytes.data(), bytes.size()))) return failed(AppendResult::WriteFailed);
  // fdatasync also covers the new size, which is all that is needed to read the bytes back.
  if (::fdatasync(fd.get()) != 0) return failed(AppendResult::WriteFailed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(AppendResult::WriteFailed);
  toStamp(st, after);
  if (!fd.close()) return failed(AppendResult::WriteFailed);
  if (created) syncDirectory(file.parent_path());
  return AppendResult::Ok;
}

}  // namespace qm::pf
