/*
 * Works on files below one held root descriptor. openBeneath gives openat2 a whole relative path;
 * operations on a single name go through openParent, which splits off the last component and holds
 * its directory, leaving the caller an *at call on the bare name. removeTree recurses with one
 * open descriptor per level, and exchange falls back on rename where the kernel cannot swap.
 * OpenDirectory serves plain names inside one held directory and resolves no paths beneath it.
 */
#include "platform/strict_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/fd_io.h"

namespace qm::pf {
namespace {

using fdio::closeFd;
using fdio::kindOf;
using fdio::statusOf;
using fdio::writeFully;


// A null stamp means the caller wants none. Times become one nanosecond count: 1700000000 s and 5
// ns give 1700000000000000005, and 64 bits last until the year 2262.
void fillStamp(const struct stat& st, FileStamp* stamp) {
  if (!stamp) return;
  stamp->device = static_cast<std::uint64_t>(st.st_dev);
  stamp->inode = static_cast<std::uint64_t>(st.st_ino);
  stamp->size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  stamp->mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}



using fdio::UniqueFd;

bool setError(int* error, int value) {
  if (error) *error = value;
  return false;
}


}  // namespace

// Links in the root path itself are followed; refusing them starts below this descriptor. O_PATH
// needs no read permission but cannot list entries, so walk and listNames open the directory again
// for reading.
StrictTree::StrictTree(const std::filesystem::path& root) {
  fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) openError_ = errno;
}

// Duplicates the descriptor, so tree and caller close theirs independently. An invalid source
// gives EBADF, as errno would be a leftover with no fcntl call made.
StrictTree::StrictTree(const UniqueFd& root) {
  fd_ = root.valid() ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd_ < 0) openError_ = root.valid() ? errno : EBADF;
}

StrictTree::~StrictTree() { closeFd(fd_); }

UniqueFd StrictTree::holdDirectory(const std::string& relative, int* error) const {
  return UniqueFd(openBeneath(relative, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, error));
}

// Returns a descriptor the caller must close, or -1. `mode` must be 0 unless `flags` creates a
// file, and O_PATH goes only with O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC: openat2 rejects other
// combinations with EINVAL.
int StrictTree::openBeneath(const std::string& relative, std::uint64_t flags, std::uint64_t mode, int* error) const {
  if (fd_ < 0) {
    setError(error, openError_);
    return -1;
  }
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  // The kernel may answer EAGAIN when a concurrent rename keeps it from proving that a ".." step
  // stayed inside, so a retry can succeed. After 16 attempts errno still holds the last reason,
  // which is reported.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long fd = ::syscall(SYS_openat2, fd_, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) break;
  }
  setError(error, errno);
  return -1;
}

int StrictTree::openParent(const std::string& relative, std::string& name, int* error) const {
  const auto slash = relative.find_last_of('/');
  const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // "a/b/c" gives parent "a/b" and name "c", while "" and "a/" leave no name. ".." must be refused
  // because the caller's *at call is not bound by RESOLVE_BENEATH and would act outside the
  // directory just resolved.
  if (name.empty() || name == "." || name == "..") {
    setError(error, EINVAL);
    return -1;
  }
  return openBeneath(parent, O_PATH | O_DIRECTORY, 0, error);
}

bool StrictTree::walk(const std::function<Step(const Entry&)>& visit, std::vector<UnreadDirectory>& unread,
                      int* error) const {
  int err = 0;
  const int top = openBeneath("", O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, &err);
  if (top < 0) return setError(error, err);
  // One Entry is reused for the whole walk, so its fields are reset for each item and a visitor
  // must copy what it keeps.
  Entry entry;
  walkDirectories(
      top, true,
      [&](const DirWalkEntry& item) {
        entry.relative.assign(item.parent);
        if (!entry.relative.empty()) entry.relative.push_back('/');
        entry.relative.append(item.name);
        entry.kind = item.kind;
        // A missing stat counts as failure for files and directories; other kinds just keep zeros
        // unless the walker reported a failure.
        entry.statFailed = item.statFailed || (!item.stat && (item.kind == FileKind::FILE || item.kind == FileKind::DIRECTORY));
        entry.stamp = FileStamp{};
        entry.mode = 0;
        entry.links = 0;
        if (item.stat) {
          fillStamp(*item.stat, &entry.stamp);
          entry.mode = item.stat->st_mode & 07777;
          entry.links = item.stat->st_nlink;
        }
        return visit(entry);
      },
      unread);
  return true;
}

FileStatus StrictTree::linkStatus(const std::string& relative, FileStamp* stamp) const {
  FileStatus failed;
  struct stat st {};
  // openParent refuses an empty name, so the root is examined through its own descriptor.
  if (relative.empty()) {
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      failed.error = fd_ < 0 ? openError_ : errno;
      return failed;
    }
    fillStamp(st, stamp);
    return statusOf(st);
  }
  std::string name;
  int err = 0;
  UniqueFd dir{openParent(relative, name, &err)};
  if (dir.get() < 0) {
    failed.error = err;
    return failed;
  }
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    failed.error = errno;
    return failed;
  }
  fillStamp(st, stamp);
  return statusOf(st);
}

// The type is checked on the opened descriptor, so a name replaced meanwhile cannot change what
// was checked.
ConfinedFile StrictTree::openRegular(const std::string& relative, FileStamp* stamp, int* error) const {
  const int fd = openBeneath(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, error);
  if (fd < 0) return ConfinedFile();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself failed, st is still zero, so the answer is EINVAL.
    setError(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    closeFd(fd);
    return ConfinedFile();
  }
  fillStamp(st, stamp);
  return ConfinedFile(fd);
}

bool StrictTree::createFile(const std::string& relative, std::string_view content, int mode, FileStamp* stamp,
                            int* error) const {
  std::string name;
  UniqueFd dir{openParent(relative, name, error)};
  if (dir.get() < 0) return false;
  // An explicit mode starts with owner bits at most: 0644 is created as 0600, 0444 as 0400, and
  // fchmod then widens it regardless of the umask. Writing works even at 0400, since the creation
  // mode does not bind the open that creates the file.
  UniqueFd file{::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode < 0 ? 0666 : static_cast<unsigned>(mode) & 0600)};
  if (file.get() < 0) return setError(error, errno);
  struct stat st {};
  if ((mode >= 0 && ::fchmod(file.get(), static_cast<unsigned>(mode) & 07777) != 0) || !writeFully(file.get(), content) ||
      ::fsync(file.get()) != 0 || ::fstat(file.get(), &st) != 0) {
    // Saved first because unlinkat may change errno. The name removed is this call's own, as
    // O_EXCL fails on an existing one.
    const int e = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return setError(error, e);
  }
  fillStamp(st, stamp);
  return true;
}

bool StrictTree::readLink(const std::string& relative, std::string& target) const {
  std::string name;
  UniqueFd dir{openParent(relative, name, nullptr)};
  if (dir.get() < 0) return false;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(dir.get(), name.c_str(), buffer, sizeof buffer);
  // readlinkat adds no final zero and does not report truncation, so a full buffer counts as
  // failure: with PATH_MAX at 4096, targets up to 4095 bytes pass.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

int StrictTree::permissionBits(const std::string& relative) const {
  std::string name;
  UniqueFd dir{openParent(relative, name, nullptr)};
  struct stat st {};
  if (dir.get() < 0 || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool StrictTree::setDirectoryMode(const std::string& relative, int mode, int* error) const {
  // A path-only descriptor opens whatever the directory's own bits are; the change goes through
  // it to that very inode.
  UniqueFd dir{openBeneath(relative, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, error)};
  if (dir.get() < 0) return false;
  // fchmod fails with EBADF on an O_PATH descriptor; this way round needs /proc mounted.
  const std::string link = "/proc/self/fd/" + std::to_string(dir.get());
  if (::chmod(link.c_str(), static_cast<mode_t>(mode) & 07777) != 0) return setError(error, errno);
  return true;
}

bool StrictTree::listNames(const std::string& relative, std::vector<std::string>& names) const {
  const int fd = openBeneath(relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, nullptr);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    closeFd(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on error, and only an error sets errno.
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (!item) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
  }
  ::closedir(dir);
  return ok;
}

bool StrictTree::makeDirectory(const std::string& relative, int* error, int mode) const {
  std::string name;
  UniqueFd dir{openParent(relative, name, error)};
  if (dir.get() < 0) return false;
  if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) return setError(error, errno);
  return true;
}

bool StrictTree::removeDirectory(const std::string& relative, int* error) const {
  std::string name;
  UniqueFd dir{openParent(relative, name, error)};
  if (dir.get() < 0) return false;
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) return setError(error, errno);
  return true;
}

bool StrictTree::removeFile(const std::string& relative, int* error) const {
  std::string name;
  UniqueFd dir{openParent(relative, name, error)};
  if (dir.get() < 0) return false;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return setError(error, errno);
  return true;
}

bool StrictTree::rename(const std::string& from, const std::string& to, bool noReplace, int* error) const {
  std::string fromName, toName;
  UniqueFd fromDir{openParent(from, fromName, error)};
  if (fromDir.get() < 0) return false;
  UniqueFd toDir{openParent(to, toName, error)};
  if (toDir.get() < 0) return false;
  const unsigned flags = noReplace ? RENAME_NOREPLACE : 0;
  if (::syscall(SYS_renameat2, fromDir.get(), fromName.c_str(), toDir.get(), toName.c_str(), flags) != 0)
    return setError(error, errno);
  return true;
}

// With A at `a` and B at `b`, the fallback moves A to `spare`, B to `a`, then A to `b`. Unlike the
// kernel's swap it is not atomic: in between, others can find a name missing.
bool StrictTree::exchange(const std::string& a, const std::string& b, const std::string& spare, int* error) const {
  {
    std::string aName, bName;
    UniqueFd aDir{openParent(a, aName, error)};
    if (aDir.get() < 0) return false;
    UniqueFd bDir{openParent(b, bName, error)};
    if (bDir.get() < 0) return false;
    if (::syscall(SYS_renameat2, aDir.get(), aName.c_str(), bDir.get(), bName.c_str(), RENAME_EXCHANGE) == 0) return true;
    const int err = errno;
    // A kernel or file system without the swap answers with one of these; other errors, such as
    // ENOENT, end the call.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return setError(error, err);
  }
  if (!rename(a, spare, true, error)) return false;
  if (!rename(b, a, true, error)) {
    rename(spare, a, true, nullptr);
    return false;
  }
  if (!rename(spare, b, true, error)) {
    // Here `a` holds B and `spare` holds A. B must go back first, because noReplace would refuse
    // to move A onto an occupied `a`. The null error pointer keeps the original failure.
    rename(a, b, true, nullptr);
    rename(spare, a, true, nullptr);
    return false;
  }
  return true;
}

ConfinedFile StrictTree::openAppend(const std::string& relative, int* error) const {
  const int fd = openBeneath(relative, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, error);
  if (fd < 0) return ConfinedFile();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    setError(error, EINVAL);
    closeFd(fd);
    return ConfinedFile();
  }
  return ConfinedFile(fd);
}

namespace {

// Empties the directory open at `fd`, never following a link; false when something stayed.
bool emptyDirectory(int fd, int depth, const std::function<bool()>& stopped) {
  if (depth > 256) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    closeFd(fd);
    return false;
  }
  // Names are gathered before deleting, since POSIX leaves open how readdir treats entries removed
  // during the listing.
  std::vector<std::string> names;
  while (struct dirent* item = ::readdir(dir)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
    // A folder of millions takes a while to list: a stop is not kept waiting for the whole list.
    if (stopped && names.size() % 4096 == 0 && stopped()) {
      ::closedir(dir);
      return false;
    }
  }
  bool ok = true;
  // Borrowed from `dir`, so closedir must come after the last use of it.
  const int dfd = ::dirfd(dir);
  for (const auto& name : names) {
    // A child that was stopped merely returns false, so each level asks again; `stopped` must keep
    // answering true.
    if (stopped && stopped()) {
      ok = false;
      break;
    }
    if (::unlinkat(dfd, name.c_str(), 0) == 0) continue;
    // Linux reports EISDIR for a directory, POSIX names EPERM. After other errors the siblings are
    // still removed.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    const int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0 || !emptyDirectory(child, depth + 1, stopped) || ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

bool StrictTree::removeTree(const std::string& relative, const std::function<bool()>& stopped) const {
  int err = 0;
  const int fd = openBeneath(relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &err);
  if (fd < 0) return err == ENOENT;
  if (!emptyDirectory(fd, 0, stopped)) return false;
  // For "" the root is emptied but kept.
  return relative.empty() || removeDirectory(relative, nullptr);
}

bool StrictTree::syncDirectory(const std::string& relative) const {
  // Opened for reading because fsync fails with EBADF on an O_PATH descriptor.
  UniqueFd dir{openBeneath(relative, O_RDONLY | O_DIRECTORY, 0, nullptr)};
  return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

OpenDirectory::OpenDirectory(const std::filesystem::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

OpenDirectory::~OpenDirectory() { closeFd(fd_); }

bool OpenDirectory::shareFrom(const OpenDirectory& from, const std::string& name) const {
  if (fd_ < 0 || from.fd_ < 0) return false;
  // A hard link shares the inode, so a later write in place through either name shows in both; a
  // reflink or copy is independent.
  if (::linkat(from.fd_, name.c_str(), fd_, name.c_str(), 0) == 0) return true;
  // A copy could not succeed after these two; EXDEV between file systems, for one, goes on to
  // copying.
  if (errno == EEXIST || errno == ENOENT) return false;
  UniqueFd in{::openat(from.fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.get() < 0) return false;
  UniqueFd out{::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.get() < 0) return false;
  bool ok = ::ioctl(out.get(), FICLONE, in.get()) == 0;
  while (!ok) {
    // Null offsets advance both file positions, so the next round resumes where this one stopped.
    // One call moves at most 1 GiB, and 0 marks the end of the input.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) {
      ok = true;
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (!ok) ::unlinkat(fd_, name.c_str(), 0);
  return ok;
}

bool OpenDirectory::writeNew(const std::string& name, std::string_view content) const {
  if (fd_ < 0) return false;
  UniqueFd out{::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.get() < 0) return false;
  if (writeFully(out.get(), content)) return true;
  ::unlinkat(fd_, name.c_str(), 0);
  return false;
}

bool makeDirectoryExclusive(const std::filesystem::path& dir, int* error) {
  if (::mkdir(dir.c_str(), 0700) != 0) return setError(error, errno);
  return true;
}

// The real-time clock can jump when it is set, so differences between calls are not reliable
// durations.
std::int64_t wallClockNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace qm::pf
