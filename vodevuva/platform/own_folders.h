#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_io.h"

namespace qm::pf {

// One of the core's own folders (its data, its key) as it was opened at the start.
struct OwnFolder {
  std::string label;           // "data", "key"
  std::filesystem::path name;  // as the core was told or found it (made absolute), links and all
  std::filesystem::path real;  // where the name led then: no link on the way
  std::shared_ptr<const fdio::UniqueFd> dir;  // O_PATH
  dev_t device = 0;
  ino_t inode = 0;
  // Empty, or how another user could put a folder or file of their own in its place or in it:
  // the folder, or one on the way, belongs to another user or is open to others' writing.
  std::string exposed;
};

// Why another user could change what lies at or below the folder `dir` (reached from the root
// without following a link): a folder on the way owned by someone else than this user or root,
// or writable by others (a sticky one like /tmp excepted); the folder itself not this user's own
// or writable by others. Empty when only this user (and root) can.
std::string exposureOf(const std::filesystem::path& dir);

// A name of one of them that no longer leads to the folder held.
struct MovedName {
  OwnFolder folder;
  std::string now;  // what the name leads to now, in the system's words
};

// The core's folders, each opened once, where its name leads at the start, and held from then on:
// the core goes on with those folders, and reaches them by their real path (no link on the way),
// whatever the names come to lead to later. Safe from any thread.
class OwnFolders {
 public:
  // Opens (after making it, with `make`) the folder `name` leads to now and holds it under
  // `label`; holding a label again gives back the folder held. Nothing, with `error`, when there
  // is no folder there.
  std::optional<OwnFolder> hold(const std::string& label, const std::filesystem::path& name, bool make,
                                std::string* error = nullptr);
  std::optional<OwnFolder> held(const std::string& label) const;
  std::vector<OwnFolder> all() const;
  // Each held folder whose name now leads elsewhere, or nowhere.
  std::vector<MovedName> moved() const;

 private:
  mutable std::mutex mutex_;  // leaf
  std::vector<OwnFolder> folders_;
};

// The running core's own folders.
OwnFolders& ownFolders();

// A path as the core reaches it: below one of the folders it holds (by that folder's real path),
// through that folder's descriptor and the rest of the path; elsewhere, by the path itself. A
// folder on the way to a held folder that is renamed or swapped later changes nothing reached so.
// For the *at calls: `fd()` and `rel()`; the descriptor lives as long as this does.
class Reached {
 public:
  int fd() const { return base_ ? base_->get() : AT_FDCWD; }
  const char* rel() const { return rel_.c_str(); }
  bool held() const { return base_ != nullptr; }

 private:
  friend Reached reach(const std::filesystem::path& path);
  std::shared_ptr<const fdio::UniqueFd> base_;
  std::string rel_;
};
Reached reach(const std::filesystem::path& path);

// The name to hand a program for a path below one of the folders the core holds: where that
// folder lies now, found through its descriptor, and the rest of the path (empty once the folder
// is gone). Any other path is given back as it is. So a folder on the way renamed since the start
// never has a program started on what was planted at the old name.
std::filesystem::path pathNow(const std::filesystem::path& path);

// Opens the folder `dir` (O_RDONLY | O_DIRECTORY) as the core reaches it, after making what is
// missing of it (private) with `make`. Links below a held folder are followed, as by name: only
// the way to the held folder is cut off. On failure an invalid descriptor with errno set.
fdio::UniqueFd openReachedFolder(const std::filesystem::path& dir, bool make);

}  // namespace qm::pf
