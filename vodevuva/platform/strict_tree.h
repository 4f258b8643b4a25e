#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"
#include "platform/confined_fs.h"
#include "platform/dir_walk.h"
#include "platform/fd_io.h"
#include "platform/file_status.h"

namespace qm::pf {

// A directory tree worked on without ever following a symbolic link: every lookup starts at the
// root's descriptor and the kernel refuses a step out of the tree or through any link
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a link swapped in after a check can carry
// neither a read nor a write outside. Relative paths are '/'-separated; "" names the root.
// Failures give errno values (ELOOP for a link on the way, EXDEV for a way out).
class StrictTree {
 public:
  explicit StrictTree(const std::filesystem::path& root);
  // The tree below a directory already held open (its own copy of the descriptor), so that no
  // name is looked up again on the way to the root.
  explicit StrictTree(const fdio::UniqueFd& root);
  ~StrictTree();
  StrictTree(const StrictTree&) = delete;
  StrictTree& operator=(const StrictTree&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int openError() const { return openError_; }
  // The root as held (O_PATH); -1 when not open.
  int rootDescriptor() const { return fd_; }
  // A directory of the tree held open (O_PATH), not followed if it is a link; invalid on failure.
  fdio::UniqueFd holdDirectory(const std::string& relative, int* error = nullptr) const;

  struct Entry {
    std::string relative;            // raw bytes, '/'-separated
    FileKind kind = FileKind::NONE;  // of the entry itself, links not followed
    FileStamp stamp;                 // regular files and directories
    unsigned mode = 0;               // permission bits, with the stamp
    std::uint64_t links = 0;         // how many names it has, with the stamp
    bool statFailed = false;
  };
  using Step = WalkStep;
  // Depth-first walk of the whole tree in the order the system lists entries. `visit` decides
  // whether a directory is entered (files: SKIP and DESCEND mean the same). A directory that
  // cannot be opened or read, whatever the reason, is added to `unread` and the walk goes on:
  // its content is unknown, not absent. False, with `error`, when the root cannot be read.
  bool walk(const std::function<Step(const Entry&)>& visit, std::vector<UnreadDirectory>& unread, int* error) const;

  // Status of the path itself.
  FileStatus linkStatus(const std::string& relative, FileStamp* stamp = nullptr) const;
  // A regular file opened for reading (never blocks on a FIFO); not open on any failure.
  ConfinedFile openRegular(const std::string& relative, FileStamp* stamp = nullptr, int* error = nullptr) const;

  // Creates a new file (fails when the name exists), writes every byte and flushes it to disk.
  // `mode` < 0: 0666 less the umask; else exactly those permission bits.
  bool createFile(const std::string& relative, std::string_view content, int mode, FileStamp* stamp, int* error) const;
  // The target of a symbolic link, as stored; false when it is none or cannot be read.
  bool readLink(const std::string& relative, std::string& target) const;
  // Permission bits of the entry itself; -1 when it cannot be read.
  int permissionBits(const std::string& relative) const;
  // Sets the permission bits of a directory itself (never through a link).
  bool setDirectoryMode(const std::string& relative, int mode, int* error) const;
  // Names in the directory (not "." or ".."); false when it cannot be read.
  bool listNames(const std::string& relative, std::vector<std::string>& names) const;
  // `mode` before the umask: a tree of the user's files takes the umask's; state is made 0700.
  bool makeDirectory(const std::string& relative, int* error, int mode = 0777) const;
  bool removeDirectory(const std::string& relative, int* error) const;
  bool removeFile(const std::string& relative, int* error) const;
  // Renames the entry itself (a link is moved, not followed). With `noReplace` an existing
  // target makes it fail with EEXIST.
  bool rename(const std::string& from, const std::string& to, bool noReplace, int* error) const;
  // Exchanges two existing entries in one step, as exchangePaths does; where the file system
  // cannot, three renames through `spare` (which must not exist) stand in and a failure midway
  // undoes the ones done.
  bool exchange(const std::string& a, const std::string& b, const std::string& spare, int* error) const;
  // An existing regular file opened for appending; not open on any failure.
  ConfinedFile openAppend(const std::string& relative, int* error = nullptr) const;
  // Removes a directory and everything in it without following links; false when something stayed.
  // `stopped` is asked before each entry: true ends the removal there (false returned).
  bool removeTree(const std::string& relative, const std::function<bool()>& stopped = {}) const;
  // Flushes the directory's entries to disk.
  bool syncDirectory(const std::string& relative) const;

 private:
  int openBeneath(const std::string& relative, std::uint64_t flags, std::uint64_t mode, int* error) const;
  int openParent(const std::string& relative, std::string& name, int* error) const;

  int fd_ = -1;
  int openError_ = 0;
};

// A directory held open for many operations on names directly inside it, so each costs no
// path lookup.
class OpenDirectory {
 public:
  explicit OpenDirectory(const std::filesystem::path& dir);
  ~OpenDirectory();
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  bool isOpen() const { return fd_ >= 0; }

  // Makes `name` here hold the same bytes as `name` in `from`: a hard link, else a reflink,
  // else a copy made in the kernel. Never follows a link. False when the file could not be made.
  bool shareFrom(const OpenDirectory& from, const std::string& name) const;
  // Writes a new file (must not exist) with mode 0600 and no flush; false on any failure, with
  // nothing left behind.
  bool writeNew(const std::string& name, std::string_view content) const;

 private:
  int fd_ = -1;
};

// Creates a directory that must not exist yet (mode 0700). EEXIST tells a name already taken.
bool makeDirectoryExclusive(const std::filesystem::path& dir, int* error);

// Current wall clock in nanoseconds since the Unix epoch.
std::int64_t wallClockNs();

}  // namespace qm::pf
