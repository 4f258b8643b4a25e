#pragma once
#include <filesystem>
#include <string>

namespace qm::pf {

// An exclusive advisory lock (flock) on a file, held until destruction or process end, so two
// processes never work on the same directory at once. The directory itself is held as well, by
// its device and inode (an abstract socket name), so a lock file deleted or replaced behind our
// back does not let a second process in.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Creates `dir` (0700) and takes the lock on `dir/name` without waiting; false with a reason
  // when another process holds it or the file cannot be opened.
  bool acquire(const std::filesystem::path& dir, const std::string& name, std::string* error);
  bool held() const { return fd_ >= 0; }
  // Whether the last acquire failed because another process holds the lock.
  bool heldElsewhere() const { return elsewhere_; }

 private:
  int fd_ = -1;
  int identity_ = -1;  // the socket bound to the directory's identity
  bool elsewhere_ = false;
};

}  // namespace qm::pf
