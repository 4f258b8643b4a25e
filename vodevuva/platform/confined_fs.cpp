/*
 * Opens, reads, lists, walks, creates and replaces files below one root directory, where a
 * relative path may not lead out through "..", a link or an absolute name. ConfinedRoot holds the
 * root's descriptor; its lookups go through openBeneath, which leaves the resolving to openat2
 * and, when protected folders were given, refuses what they cover. Steps that make or rename an
 * entry work with a single name relative to a parent opened that way. ConfinedFile owns one opened
 * descriptor and does its I/O. replaceFile writes a temporary and renames it, with the temporary's
 * name kept in a process-wide set meanwhile.
 */
#include "platform/confined_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <unordered_set>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/random.h"

#include "platform/fd_io.h"

namespace qm::pf {
namespace {

using fdio::closeFd;
using fdio::kindOf;
using fdio::statusOf;
using fdio::writeFully;



FileStatus failedStatus(int error) {
  FileStatus status;
  status.error = error;
  return status;
}


// Splits "a/b/c" into "a/b" and "c"; "c" gives "" and "c".
void splitLast(const std::string& relative, std::string& parent, std::string& name) {
  auto slash = relative.find_last_of('/');
  if (slash == std::string::npos) {
    parent.clear();
    name = relative;
  } else {
    parent = relative.substr(0, slash);
    name = relative.substr(slash + 1);
  }
}

// An empty side stands for the directory itself. Adding the slash anyway would turn "" and "b"
// into "/b", an absolute path that the confined lookup refuses.
std::string joinRelative(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// What the descriptor names, as the kernel sees it now.
std::string descriptorPath(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator and cuts a long path without saying so, so a completely filled
  // buffer counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Replacements of one file in this process take turns, or one would drop what the other appended.
std::mutex& replaceLock(dev_t device, ino_t directory, const std::string& name) {
  // Different files may share one of the 64 stripes, which costs only waiting while a thread holds
  // one at a time. The key uses the parent's inode rather than its path, so two spellings of one
  // file get the same lock.
  static std::mutex stripes[64];
  const std::size_t key = std::hash<std::string>{}(name) ^ (static_cast<std::size_t>(directory) * 31 + device);
  return stripes[key % 64];
}


// Uses and moves the descriptors' own positions. That lets the buffered loop go on where the
// kernel copy stopped, and leaves `to` just after the copied bytes, where replaceFile writes the
// new ones.
bool copyAll(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // this file system cannot copy in the kernel; copy through a buffer
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!writeFully(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
}

constexpr std::string_view kTemporaryPrefix = ".vodevuva-write-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;

std::string temporaryName() {
  return std::string(kTemporaryPrefix) + secureRandomHex(kTemporaryDigits / 2) + std::string(kTemporarySuffix);
}

// The temporaries this process is writing now, by name: a snapshot taken meanwhile leaves them out.
struct TemporaryNames {
  std::mutex mutex;  // leaf
  std::unordered_set<std::string> names;
};

// Built on first use, which the language makes thread-safe, so nothing depends on the order in
// which statics are set up.
TemporaryNames& temporaryNames() {
  static TemporaryNames names;
  return names;
}

// Holds a temporary's name in the set from before the file is made until it is gone or renamed.
class TemporaryInFlight {
 public:
  TemporaryInFlight() : name_(temporaryName()) {
    std::lock_guard<std::mutex> hold(temporaryNames().mutex);
    temporaryNames().names.insert(name_);
  }
  ~TemporaryInFlight() {
    std::lock_guard<std::mutex> hold(temporaryNames().mutex);
    temporaryNames().names.erase(name_);
  }
  TemporaryInFlight(const TemporaryInFlight&) = delete;
  TemporaryInFlight& operator=(const TemporaryInFlight&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace

// Matches only temporaries being written now by this process: a leftover of an earlier run has the
// right shape but is not in the set. The shape, 16 + 16 + 4 = 36 characters with fixed ends, is
// tested first so that ordinary names do not take the lock.
bool ConfinedRoot::isReplaceTemporary(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits + kTemporarySuffix.size()) return false;
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  std::lock_guard<std::mutex> hold(temporaryNames().mutex);
  return temporaryNames().names.count(std::string(name)) > 0;
}

ConfinedFile::~ConfinedFile() { closeFd(fd_); }

// The source is left at -1, so just one of the two objects closes the descriptor.
ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  // Without this test, moving an object onto itself would close the file it is meant to keep.
  if (this != &other) {
    closeFd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool ConfinedFile::isRegular() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

// Reaching the end of the file is success with a shorter `out`: 100 bytes asked for at offset 90
// of a 120-byte file give true and 30 bytes. On an error `out` keeps what was read until then.
// pread leaves the descriptor's position alone, so calls do not disturb readAll.
bool ConfinedFile::readAt(std::uint64_t offset, std::size_t count, std::string& out) const {
  out.assign(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(fd_, out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(got);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// Starts at the descriptor's current position, so a second call on an unchanged regular file gives
// true and an empty string.
bool ConfinedFile::readAll(std::string& out) const {
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ConfinedFile::writeAll(std::string_view data) const { return writeFully(fd_, data); }

// A constructor cannot return the error, so it is kept in openError_ and handed out by later calls
// while fd_ is -1. O_PATH is enough for a starting point of lookups and needs no read permission
// on the folder.
ConfinedRoot::ConfinedRoot(const std::filesystem::path& root, const ProtectedFolders* protectedFolders) {
  fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    openError_ = errno;
    return;
  }
  guardWith(protectedFolders);
}

ConfinedRoot::ConfinedRoot(const std::shared_ptr<const fdio::UniqueFd>& root, const ProtectedFolders* protectedFolders) {
  // Works on a duplicate, so this object closes only its own descriptor and the shared one may be
  // closed earlier. A null pointer is reported as EBADF.
  fd_ = root ? ::fcntl(root->get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd_ < 0) {
    openError_ = root ? errno : EBADF;
    return;
  }
  guardWith(protectedFolders);
}

// Closes a root that is itself covered, so that later calls fail with openError_. rootStat_ is
// filled here because the later checks pass it to covers. The pointer is stored as it is, so the
// protected folders must outlive this object.
void ConfinedRoot::guardWith(const ProtectedFolders* protectedFolders) {
  if (!protectedFolders || protectedFolders->empty()) return;
  int why = EXDEV;
  if (::fstat(fd_, &rootStat_) != 0 || protectedFolders->covers(fd_, nullptr, &why)) {
    closeFd(fd_);
    fd_ = -1;
    openError_ = why;
    return;
  }
  guard_ = protectedFolders;
}

ConfinedRoot::~ConfinedRoot() { closeFd(fd_); }

int ConfinedRoot::openBeneath(const std::string& relative, std::uint64_t flags, std::uint64_t mode,
                              int* error) const {
  if (!guarded()) return openUnchecked(relative, flags, mode, error);
  // For a creating open, a check afterwards would come too late, as the file would already be
  // there.
  if ((flags & O_CREAT) != 0) return createChecked(relative, flags, mode, error);
  const int fd = openUnchecked(relative, flags, mode, error);
  // Out of descriptors while judging is said as such, never as an escape; it is refused still.
  int why = EXDEV;
  if (fd >= 0 && guard_->covers(fd, &rootStat_, &why)) {
    closeFd(fd);
    // Set after closeFd, which may change errno. Both are needed: walk and replaceFile read errno,
    // others read `error`.
    if (error) *error = why;
    errno = why;
    return -1;
  }
  return fd;
}

// A file that may be made is made only in a folder judged first: a name that is a link is
// followed by hand, as the kernel would, so the folder the file would appear in is known.
int ConfinedRoot::createChecked(const std::string& relative, std::uint64_t flags, std::uint64_t mode,
                                int* error) const {
  auto fail = [error](int e) {
    if (error) *error = e;
    errno = e;
    return -1;
  };
  std::string path = relative;
  // The bound ends a loop of links with ELOOP; 40 is also where Linux gives up within one lookup.
  for (int hop = 0; hop < 40; ++hop) {
    int e = 0;
    // O_PATH finds the file without opening it for use, so it can be judged before O_TRUNC could
    // empty it.
    const int existing = openUnchecked(path, O_PATH, 0, &e);
    if (existing >= 0) {
      int why = EXDEV;
      const bool covered = guard_->covers(existing, &rootStat_, &why);
      closeFd(existing);
      if (covered) return fail(why);
      if ((flags & O_EXCL) != 0) return fail(EEXIST);
      return openBeneath(path, flags & ~static_cast<std::uint64_t>(O_CREAT), mode, error);
    }
    // ENOENT has two causes: nothing has that name, or a link there leads to nothing. The fstatat
    // below tells them apart.
    if (e != ENOENT) return fail(e);
    std::string parent, name;
    splitLast(path, parent, name);
    if (name.empty() || name == "." || name == "..") return fail(EISDIR);
    const int dir = openBeneath(parent, O_PATH | O_DIRECTORY, 0, &e);
    if (dir < 0) return fail(e);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
      closeFd(dir);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return fail(ELOOP);
      if (target[0] == '/') return fail(EXDEV);
      // A relative link counts from the folder that holds it: "a/l" pointing to "../b/f" becomes
      // "a/../b/f". The next round looks that up beneath the root again, so a target leading out
      // is refused there.
      path = joinRelative(parent, std::string(target, static_cast<std::size_t>(n)));
      continue;
    }
    // O_NOFOLLOW matters because a link could have been put there since the check, and it would
    // send the new file to a folder nobody judged.
    const int fd = ::openat(dir, name.c_str(), static_cast<int>(flags | O_NOFOLLOW | O_CLOEXEC), static_cast<mode_t>(mode));
    const int openError = errno;
    closeFd(dir);
    if (fd < 0) return fail(openError);
    return fd;
  }
  return fail(ELOOP);
}

bool ConfinedRoot::isProtected(const std::string& relative) const {
  if (!guarded()) return false;
  const int fd = openUnchecked(relative, O_PATH, 0, nullptr);
  if (fd < 0) return false;
  const bool covered = guard_->covers(fd, &rootStat_);
  closeFd(fd);
  return covered;
}

int ConfinedRoot::openUnchecked(const std::string& relative, std::uint64_t flags, std::uint64_t mode,
                                int* error) const {
  if (fd_ < 0) {
    if (error) *error = openError_;
    return -1;
  }
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  // RESOLVE_BENEATH makes the kernel refuse absolute paths and any ".." or link that leaves the
  // root, at each step of the lookup. RESOLVE_NO_MAGICLINKS refuses links like those in
  // /proc/self/fd, which jump straight to an open file.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  for (int attempt = 0; attempt < 16; ++attempt) {
    long fd = ::syscall(SYS_openat2, fd_, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
    if (errno != EINTR && errno != EAGAIN) break;
  }
  if (error) *error = errno;
  return -1;
}

FileStatus ConfinedRoot::status(const std::string& relative) const {
  int error = 0;
  int fd = openBeneath(relative, O_PATH, 0, &error);
  if (fd < 0) return failedStatus(error);
  struct stat st {};
  FileStatus result = ::fstat(fd, &st) == 0 ? statusOf(st) : failedStatus(errno);
  closeFd(fd);
  return result;
}

// Describes the name itself, not what a link points to, so only the parent is resolved beneath the
// root. A path without a last name, such as "" or "a/", means the directory, for which status will
// do. ".." is refused because fstatat would step out of the parent without a confined lookup.
FileStatus ConfinedRoot::linkStatus(const std::string& relative) const {
  std::string parent, name;
  splitLast(relative, parent, name);
  if (name.empty() || name == ".") return status(relative);
  if (name == "..") return failedStatus(EXDEV);
  int error = 0;
  int dir = openBeneath(parent, O_PATH | O_DIRECTORY, 0, &error);
  if (dir < 0) return failedStatus(error);
  struct stat st {};
  FileStatus result = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? statusOf(st) : failedStatus(errno);
  closeFd(dir);
  return result;
}

int ConfinedRoot::openDirectoryHandle(const std::string& relative, int* error) const {
  return openBeneath(relative, O_PATH | O_DIRECTORY, 0, error);
}

// O_NONBLOCK keeps a FIFO without a writer from hanging the open. Unlike openWrite this hands out
// other kinds of file too, so a caller that needs a regular one has to ask isRegular.
ConfinedFile ConfinedRoot::openRead(const std::string& relative, int* error) const {
  return ConfinedFile(openBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, error));
}

ConfinedFile ConfinedRoot::openWrite(const std::string& relative, bool append, int* error) const {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging the call.
  std::uint64_t flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  ConfinedFile file(openBeneath(relative, flags, 0666, error));
  if (file.isOpen() && !file.isRegular()) {
    if (error) *error = EINVAL;
    return ConfinedFile();
  }
  return file;
}

// NOT_OPENED comes from the steps before the temporary exists, NOT_WRITTEN from those after it;
// either way an existing target keeps its old content. With `append` the whole file is still
// rewritten: old content first, then the new.
ConfinedRoot::Replace ConfinedRoot::replaceFile(const std::string& relative, std::string_view content, bool append,
                                                int* error) const {
  auto refuse = [error](int e, Replace outcome) {
    if (error) *error = e;
    return outcome;
  };
  std::string target = relative;
  if (linkStatus(target).kind == FileKind::SYMLINK) {
    // Written through, as an in-place write would: the link's target is what gets replaced. A
    // dangling link inside the tree gets its target created first.
    int fd = openBeneath(target, O_PATH, 0, error);
    if (fd < 0 && errno == ENOENT) fd = openBeneath(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666, error);
    if (fd < 0) return Replace::NOT_OPENED;
    // The kernel's path has the links resolved, so the rename further down replaces the real file
    // and not the link. Comparing the slash after the root keeps "/srv/ab/f" from passing for root
    // "/srv/a", while "/srv/a/x/f" becomes "x/f".
    const std::string real = descriptorPath(fd);
    closeFd(fd);
    const std::string base = descriptorPath(fd_);
    if (real.size() <= base.size() + 1 || real.compare(0, base.size(), base) != 0 ||
        (base != "/" && real[base.size()] != '/'))
      return refuse(EXDEV, Replace::NOT_OPENED);
    target = real.substr(base == "/" ? 1 : base.size() + 1);
  }
  std::string parent, name;
  splitLast(target, parent, name);
  if (name.empty() || name == "." || name == "..") return refuse(EISDIR, Replace::NOT_OPENED);

  const int dir = openBeneath(parent, O_RDONLY | O_DIRECTORY, 0, error);
  if (dir < 0) return Replace::NOT_OPENED;
  const fdio::UniqueFd dirCloser(dir);
  struct stat dirStat {};
  if (::fstat(dir, &dirStat) != 0) return refuse(errno, Replace::NOT_OPENED);
  // Held from before the old file is looked at until after the rename, so an append copies what
  // the previous turn left.
  std::lock_guard<std::mutex> turn(replaceLock(dirStat.st_dev, dirStat.st_ino, name));

  struct stat old {};
  const bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return refuse(errno, Replace::NOT_OPENED);
  if (exists && S_ISDIR(old.st_mode)) return refuse(EISDIR, Replace::NOT_OPENED);
  if (exists && !S_ISREG(old.st_mode)) return refuse(EINVAL, Replace::NOT_OPENED);

  if (exists) {
    // A file we could not write in place is not replaced either.
    const int probe = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return refuse(errno, Replace::NOT_OPENED);
    closeFd(probe);
  }
  int oldFd = -1;
  if (exists && append) {
    oldFd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (oldFd < 0) return refuse(errno, Replace::NOT_OPENED);
  }
  const fdio::UniqueFd oldCloser(oldFd);

  const TemporaryInFlight inFlight;
  const std::string& tmpName = inFlight.name();
  // When an old file exists, the temporary starts at 0600 so that nobody else can read a private
  // file's content before the fchmod sets the old mode. A new file gets 0666 less the umask.
  const int tmp = ::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
  if (tmp < 0) return refuse(errno, Replace::NOT_OPENED);
  // errno is passed as an argument, so it is read before closeFd and unlinkat can change it.
  auto abandon = [&](int e) {
    closeFd(tmp);
    ::unlinkat(dir, tmpName.c_str(), 0);
    return refuse(e, Replace::NOT_WRITTEN);
  };
  if (exists && ::fchmod(tmp, old.st_mode & 0777) != 0) return abandon(errno);
  // An old "ab" and content "c" give "abc". Without `append` oldFd is -1 and the temporary holds
  // the content alone.
  if (oldFd >= 0 && !copyAll(oldFd, tmp)) return abandon(errno);
  if (!writeFully(tmp, content)) return abandon(errno);
  if (::fsync(tmp) != 0) return abandon(errno);
  // Once close has been tried, abandon must not be used: it would close the number again, and by
  // then another thread may have been given it.
  if (::close(tmp) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmpName.c_str(), 0);
    return refuse(e, Replace::NOT_WRITTEN);
  }
  if (::renameat(dir, tmpName.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmpName.c_str(), 0);
    return refuse(e, Replace::NOT_WRITTEN);
  }
  ::fsync(dir);
  return Replace::DONE;
}

// Makes one level at a time: "a//b/./c" makes "a", "a/b" and "a/b/c", and folders already there
// are kept. An empty path makes nothing and succeeds. After a failure the levels made so far stay.
bool ConfinedRoot::makeDirectories(const std::string& relative, int* error) const {
  if (fd_ < 0) {
    if (error) *error = openError_;
    return false;
  }
  std::string done;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (error) *error = EXDEV;
      return false;
    }
    int parent = openBeneath(done, O_PATH | O_DIRECTORY, 0, error);
    if (parent < 0) return false;
    int rc = ::mkdirat(parent, name.c_str(), 0777);
    // Kept before closeFd can change errno.
    int mkdirError = errno;
    closeFd(parent);
    if (rc != 0 && mkdirError != EEXIST) {
      if (error) *error = mkdirError;
      return false;
    }
    done = joinRelative(done, name);
    // Whatever stands there now must be a directory inside the tree (not a link leading out).
    int check = openBeneath(done, O_PATH | O_DIRECTORY, 0, error);
    if (check < 0) return false;
    closeFd(check);
  }
  return true;
}

// Adds to `names`, and `limit` counts what was already in it; reaching it returns true without
// saying that more was there. An error in mid-listing throws, since the names so far would
// otherwise pass for the full list.
bool ConfinedRoot::listNames(const std::string& relative, std::size_t limit, std::vector<std::string>& names) const {
  int fd = openBeneath(relative, O_RDONLY | O_DIRECTORY, 0, nullptr);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Needed only on this path: after a successful fdopendir the descriptor belongs to `dir`, and
    // closedir closes it.
    closeFd(fd);
    return false;
  }
  int readError = 0;
  while (names.size() < limit) {
    // readdir returns null both at the end and on an error, and only errno tells which, so it must
    // be zero beforehand.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      readError = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (readError != 0) {
    throw std::filesystem::filesystem_error("directory listing failed", std::filesystem::path(relative),
                                            std::error_code(readError, std::generic_category()));
  }
  return true;
}

std::string WalkEntry::relative() const {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent);
  if (!parent.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// Entries reach `visit` with paths relative to the start, not to the root. Links are never
// descended into, so a loop of links cannot trap the walk.
bool ConfinedRoot::walk(const std::string& relative, const std::function<bool(const WalkEntry&)>& visit,
                        std::vector<UnreadDirectory>& unread) const {
  const int top = openBeneath(relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, nullptr);
  if (top < 0) {
    // A start that is no directory, or is gone, holds nothing to miss.
    if (errno != ENOTDIR && errno != ENOENT) unread.push_back({"", errno});
    return false;
  }
  walkDirectories(
      top, false,
      [&](const DirWalkEntry& entry) {
        WalkEntry item;
        item.parent = entry.parent;
        item.name = entry.name;
        if (entry.kind == FileKind::SYMLINK) {
          // Followed from the root, so a link leading out of the tree reads as nothing.
          item.regularFile = status(joinRelative(relative, item.relative())).kind == FileKind::FILE;
        } else {
          item.regularFile = entry.kind == FileKind::FILE;
        }
        // False from `visit` ends the whole walk, not just this folder, and walk still returns
        // true.
        if (!visit(item)) return WalkStep::STOP;
        return entry.kind == FileKind::DIRECTORY ? WalkStep::DESCEND : WalkStep::SKIP;
      },
      unread,
      // Below a start that is clean, only a folder that is itself protected (or a mount of one
      // inside) holds the core's state.
      guarded() ? std::function<bool(int)>([this](int dir) { return !guard_->holdsDirectory(dir); })
                : std::function<bool(int)>());
  return true;
}

}  // namespace qm::pf
