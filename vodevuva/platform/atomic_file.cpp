/*
 * Replaces files through a temporary renamed over the target, flushes and removes files, clears
 * temporaries left by dead processes, and takes group and world access off private files. Both
 * write functions run through replaceFile and differ only in whether it flushes. Writers hold a
 * shared flock on the directory and the sweep of leftovers asks for an exclusive one, so it waits
 * for replacements in progress. Work inside a directory goes through its descriptor, so it stays
 * in the folder that was opened even if the path is renamed meanwhile.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/own_folders.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace qm::pf {
namespace {

constexpr char kTempMark[] = ".tmp-";
constexpr std::size_t kTempHexDigits = 16;

// A directory descriptor, locked while held: writers share the lock, the sweep of stale
// temporaries takes it alone.
class DirHandle {
 public:
  DirHandle(const std::filesystem::path& dir, int lockOperation, bool make = false) {
    fd_ = openReachedFolder(dir, make).release();
    if (fd_ < 0) return;
    // A signal can break off the wait for the lock, so EINTR asks again.
    while (::flock(fd_, lockOperation) != 0 && errno == EINTR) {
    }
  }
  ~DirHandle() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }
  void sync() const {
    if (fd_ >= 0) ::fsync(fd_);
  }

 private:
  int fd_ = -1;
};

bool fail(std::string* error, const std::string& what, int err) {
  if (error) *error = what + ": " + std::strerror(err);
  return false;
}

// The exact length and the lowercase digits keep other files from matching. For "a.json" the
// prefix is 6 + 5 = 11 characters, so a temporary has 27; "a.json.tmp-old" is left alone.
bool isTemporaryOf(const std::string& entry, const std::string& name) {
  const std::size_t prefix = name.size() + sizeof kTempMark - 1;
  if (name.empty() || entry.size() != prefix + kTempHexDigits) return false;
  if (entry.compare(0, name.size(), name) != 0 || entry.compare(name.size(), sizeof kTempMark - 1, kTempMark) != 0)
    return false;
  for (std::size_t i = prefix; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace

namespace {

bool replaceFile(const std::filesystem::path& file, std::string_view content, unsigned mode, std::string* error,
                 bool durable) {
  const auto dir = file.parent_path();
  // Declared first so that the lock is held until return, past the rename. A bare file name has an
  // empty parent, and then there is no folder to make.
  const DirHandle directory(dir, LOCK_SH, !dir.empty());
  const int at = directory.fd();
  const std::string leaf = file.filename().string();

  std::filesystem::path tmp = file;
  tmp += kTempMark + secureRandomHex(kTempHexDigits / 2);
  const std::string tmpLeaf = tmp.filename().string();

  if (at < 0) return fail(error, "cannot create " + tmp.string(), errno);
  // O_EXCL turns a name that is already taken, even by a link, into an error instead of a file to
  // write into.
  int fd = ::openat(at, tmpLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(error, "cannot create " + tmp.string(), errno);
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for

  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlinkat may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlinkat(at, tmpLeaf.c_str(), 0);
      return fail(error, "cannot write " + tmp.string(), err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename does, or a crash of the machine could leave
  // the target's name on a file whose bytes were never written.
  if (durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlinkat(at, tmpLeaf.c_str(), 0);
    return fail(error, "cannot flush " + tmp.string(), err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(at, tmpLeaf.c_str(), 0);
    return fail(error, "cannot close " + tmp.string(), err);
  }
  // Both names lie in the same directory, so the rename swaps the target in one step and readers
  // see either the old file or the new one.
  if (::renameat(at, tmpLeaf.c_str(), at, leaf.c_str()) != 0) {
    int err = errno;
    ::unlinkat(at, tmpLeaf.c_str(), 0);
    return fail(error, "cannot replace " + file.string(), err);
  }
  if (durable) directory.sync();
  return true;
}

}  // namespace

bool writeFileAtomic(const std::filesystem::path& file, std::string_view content, unsigned mode,
                     std::string* error) {
  return replaceFile(file, content, mode, error, true);
}

bool replaceFileUnflushed(const std::filesystem::path& file, std::string_view content, unsigned mode,
                          std::string* error) {
  return replaceFile(file, content, mode, error, false);
}

bool flushFileSystemOf(const std::filesystem::path& dir, std::string* error) {
  const DirHandle directory(dir, LOCK_SH);
  if (directory.fd() < 0) return fail(error, "cannot open " + dir.string(), errno);
  // One flush of the whole file system instead of one per file: a writeback error of any file
  // written since is reported here.
  if (::syncfs(directory.fd()) != 0) return fail(error, "cannot flush the file system of " + dir.string(), errno);
  if (::fsync(directory.fd()) != 0) return fail(error, "cannot flush " + dir.string(), errno);
  return true;
}

bool removeFileDurable(const std::filesystem::path& file) {
  const DirHandle directory(file.parent_path(), LOCK_SH);
  if (directory.fd() < 0) return errno == ENOENT;
  if (::unlinkat(directory.fd(), file.filename().c_str(), 0) != 0 && errno != ENOENT) return false;
  // Reached also when the name was already gone, so an earlier removal that was not yet flushed
  // gets to the disk too.
  directory.sync();
  return true;
}

int removeStaleTemporaries(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  const DirHandle directory(dir, LOCK_EX);
  if (directory.fd() < 0) return 0;
  // fdopendir takes over its descriptor and closedir closes it, so the listing gets a duplicate.
  // The lock belongs to the open file both share and lasts until `directory` closes its own.
  const int listFd = ::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0);  // never into a child started meanwhile
  if (listFd < 0) return 0;
  DIR* listing = ::fdopendir(listFd);
  if (!listing) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string entryName = entry->d_name;
    for (const auto& name : names) {
      if (isTemporaryOf(entryName, name)) stale.push_back(entryName);
    }
  }
  ::closedir(listing);
  int removed = 0;
  // Removal waits until the listing is finished, so this function does not change the directory
  // while readdir is going through it.
  for (const auto& name : stale) {
    if (::unlinkat(directory.fd(), name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) directory.sync();
  return removed;
}

std::vector<std::string> tightenPrivateModes(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> changes;
  const uid_t self = ::geteuid();
  const Reached reached = reach(dir);
  const int dirFd = ::openat(reached.fd(), reached.rel(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return changes;
  struct stat st {};
  // The directory first: once it is closed to others, nobody else can swap a file in it.
  if (::fstat(dirFd, &st) == 0 && st.st_uid == self && (st.st_mode & 077) != 0) {
    // The mask keeps the owner's bits and the set-id and sticky bits: 02755 becomes 02700.
    const unsigned tightened = st.st_mode & 07700;
    if (::fchmod(dirFd, tightened) == 0)
      changes.push_back(dir.string() + ": " + octal(st.st_mode) + " -> " + octal(tightened));
  }
  for (const auto& name : names) {
    // Type, owner and mode are read from the same descriptor that is then changed, so a name
    // swapped in between cannot redirect the chmod. O_NONBLOCK keeps a FIFO from hanging the open.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == self &&
        (st.st_mode & 077) != 0) {
      const unsigned tightened = st.st_mode & 07700;
      if (::fchmod(fd, tightened) == 0)
        changes.push_back((dir / name).string() + ": " + octal(st.st_mode) + " -> " + octal(tightened));
    }
    ::close(fd);
  }
  ::close(dirFd);
  return changes;
}

}  // namespace qm::pf
