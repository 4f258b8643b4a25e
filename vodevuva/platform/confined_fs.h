#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/fd_io.h"
#include "platform/file_status.h"
#include "platform/protected_folders.h"

namespace qm::pf {

// File access confined to one directory tree. Every lookup starts at the root's descriptor and
// the kernel refuses any step that would leave the tree (a "..", an absolute link, a link that
// climbs out), so a link inside the tree can never carry a read, a listing or a write outside
// it, not even when it is swapped in between a check and the use.
//
// Relative paths are '/'-separated; "" names the root itself. Failures give an errno value:
// EXDEV when the path leads out of the tree, or into one of the `protected` folders.

class ConfinedFile {
 public:
  ConfinedFile() = default;
  explicit ConfinedFile(int fd) : fd_(fd) {}
  ~ConfinedFile();
  ConfinedFile(ConfinedFile&& other) noexcept;
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  bool isRegular() const;
  // Reads up to `count` bytes at `offset`; a read past the end gives nothing. False on an I/O error.
  bool readAt(std::uint64_t offset, std::size_t count, std::string& out) const;
  // Writes every byte; false when any could not be written.
  bool writeAll(std::string_view data) const;
  // Reads the whole file; false on an I/O error.
  bool readAll(std::string& out) const;

 private:
  int fd_ = -1;
};

// Valid only during the visit: both views point into the walk's own buffers.
struct WalkEntry {
  std::string_view parent;   // the directory's path from the walk's start, '/'-separated, raw bytes
  std::string_view name;     // last component, raw bytes
  bool regularFile = false;  // following links that stay inside the tree
  // From the walk's start; made only when asked for, as most entries never need it.
  std::string relative() const;
};

class ConfinedRoot {
 public:
  // With `protectedFolders`, whatever lies in one of them is out of the tree wherever it
  // stands, and a root inside one holds nothing.
  explicit ConfinedRoot(const std::filesystem::path& root, const ProtectedFolders* protectedFolders = nullptr);
  // The tree at a directory the caller opened (and verified) itself; a copy of it is kept.
  // Null: nothing is open (EBADF).
  explicit ConfinedRoot(const std::shared_ptr<const fdio::UniqueFd>& root,
                        const ProtectedFolders* protectedFolders = nullptr);
  ~ConfinedRoot();
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int openError() const { return openError_; }

  // Whether the path (links that stay inside followed) is or lies in a protected folder.
  bool isProtected(const std::string& relative) const;

  // Status following links that stay inside the tree.
  FileStatus status(const std::string& relative) const;
  // Status of the path itself (a final link is not followed; its parents are).
  FileStatus linkStatus(const std::string& relative) const;

  // A directory of the tree held by an O_PATH descriptor the caller owns (a process can enter
  // it with fchdir); -1 with `error` on failure, ENOTDIR when it is no directory.
  int openDirectoryHandle(const std::string& relative, int* error = nullptr) const;

  // Never blocks on a FIFO; the caller checks isRegular on the result.
  ConfinedFile openRead(const std::string& relative, int* error = nullptr) const;
  // Creates a missing file (mode 0666 less the umask); truncates unless appending.
  ConfinedFile openWrite(const std::string& relative, bool append, int* error = nullptr) const;

  enum class Replace { DONE, NOT_OPENED, NOT_WRITTEN };
  // Writes the file by replacing it: the content goes to a temporary file in the same
  // directory, is flushed and renamed over the name, so a crash leaves the old file or the new
  // one, never a part, and other hard links to the old file keep their content. An existing
  // file keeps its permission bits; a new one gets 0666 less the umask. `append` puts a copy of
  // the old content first. A final link that stays inside the tree is written through. Only
  // regular files are replaced; writes of one file by this process go one at a time.
  Replace replaceFile(const std::string& relative, std::string_view content, bool append, int* error = nullptr) const;
  // Whether a file name is that of a temporary replaceFile of this process is writing now. A
  // name of the same shape that it did not choose is someone's file.
  static bool isReplaceTemporary(std::string_view name);

  // Creates the directory and its missing parents. An existing directory counts as success.
  bool makeDirectories(const std::string& relative, int* error = nullptr) const;

  // Names of the directory's entries ("." and ".." left out), in the order the system yields
  // them, at most `limit`. False when the directory cannot be opened.
  bool listNames(const std::string& relative, std::size_t limit, std::vector<std::string>& names) const;

  // Pre-order walk below `relative`; links to directories are not descended. A directory that
  // cannot be opened or read, whatever the reason, goes into `unread` (relative to the start)
  // and the walk goes on with the rest. `visit` returns false to stop. False when the start
  // itself cannot be opened.
  bool walk(const std::string& relative, const std::function<bool(const WalkEntry&)>& visit,
            std::vector<UnreadDirectory>& unread) const;

 private:
  void guardWith(const ProtectedFolders* protectedFolders);
  int openBeneath(const std::string& relative, std::uint64_t flags, std::uint64_t mode, int* error) const;
  int openUnchecked(const std::string& relative, std::uint64_t flags, std::uint64_t mode, int* error) const;
  int createChecked(const std::string& relative, std::uint64_t flags, std::uint64_t mode, int* error) const;
  bool guarded() const { return guard_ != nullptr; }

  int fd_ = -1;
  int openError_ = 0;
  const ProtectedFolders* guard_ = nullptr;  // null when nothing is protected
  struct stat rootStat_ {};
};

}  // namespace qm::pf
