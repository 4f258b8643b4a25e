#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd_io.h"

namespace qm::pf {

// One of the core's folders as it is held open (O_PATH), whatever its name is now.
struct HeldFolder {
  std::shared_ptr<const fdio::UniqueFd> dir;
  dev_t device = 0;
  ino_t inode = 0;
  std::string inFileSystem;  // its path inside its file system; empty when unknown
};

// Every place this process's mount table shows the folder at besides its own name: each mount
// of its file system whose top lies above it (a bind mount of the home, another mount of the
// same disk) shows it below that mount's point, and each mount whose top lies inside it shows
// part of it at that mount's point. Places are as named in the table; what lies there now is for
// the caller to check by identity.
std::vector<std::filesystem::path> mountedPlaces(const HeldFolder& folder);

// The core's own folders (its data, its key, its socket), known by device and inode as they
// stood when added and held open from then on, so no other name for them reaches what they
// hold: not a link, not a bind mount of one of them, not a bind mount of a folder inside one.
// Confined worlds hide each wherever it lies now. Safe to read from any thread while folders
// are still being added.
class ProtectedFolders {
 public:
  // Adds the folder, which must exist; false with `error` when it cannot be examined.
  bool add(const std::filesystem::path& folder, std::string* error = nullptr);
  // A folder below a protected one that is handed out on purpose (leased worktrees): what lies
  // below it is not the core's state.
  bool exempt(const std::filesystem::path& folder, std::string* error = nullptr);
  // A file of the core's own (its key, its credential), known by the folder it lies in (held
  // open) and its name, so that another hard link to it, anywhere, is known for what it is; it
  // need not exist yet. Every file at the top of a folder added above (the state files: the
  // settings, the workspace list, the instance id, the model settings…) is known so too.
  bool protectFile(const std::filesystem::path& file, std::string* error = nullptr);
  // Whether the file with this device and inode is one of those files now. Only a file with
  // more than one name can be one reached by another name: callers holding its status ask only
  // for those.
  bool isOwnFile(dev_t device, ino_t inode) const;
  // Those files that have a name now besides the ones in their own folder (another hard link,
  // wherever it lies): while one does, it is not the core's alone.
  struct LinkedFile {
    std::filesystem::path path;  // where it lies now, by the core's name for it
    std::uint64_t links = 0;     // how many names it has
  };
  std::vector<LinkedFile> linkedFiles() const;
  bool empty() const;
  // The folders (not the exempt ones), held open.
  std::vector<HeldFolder> held() const;
  // The folders handed out on purpose, held open.
  std::vector<HeldFolder> exempted() const;

  // Whether the directory open at `dir` is one of the folders, or a mount showing a folder
  // inside one. Its parents are not looked at.
  bool holdsDirectory(int dir) const;
  // The same for a path, its last part not followed.
  bool holdsDirectory(const std::filesystem::path& dir) const;
  // Whether what is open at `fd` is a protected folder or lies below one, judged by climbing its
  // real parents. The climb stops at `clean` (a folder already known to lie outside) when given.
  // Whatever cannot be told counts as covered; `why` then gets the errno that kept it from being
  // told (out of descriptors, say), or EXDEV when it is covered or cannot be told for another cause.
  bool covers(int fd, const struct stat* clean = nullptr, int* why = nullptr) const;
  // The same for a path (links followed); a path that does not exist is judged by its
  // nearest existing parent.
  bool covers(const std::filesystem::path& path) const;

 private:
  struct Folder {
    dev_t device;
    ino_t inode;
    std::string inFileSystem;  // its path inside its file system; empty when unknown
    std::shared_ptr<const fdio::UniqueFd> dir;
  };
  struct File {
    std::shared_ptr<const fdio::UniqueFd> folder;
    std::string name;
  };
  struct Snapshot {
    std::vector<Folder> folders;
    std::vector<Folder> exempt;
  };
  static bool identify(const std::filesystem::path& folder, Folder& out, std::string* error);
  Snapshot snapshot() const;
  static bool holds(const Snapshot& set, int dir, const struct stat& st);
  bool climb(int dir, const struct stat* clean, int* why) const;
  // Each of the core's own files as it is now: `visit` gets its folder's path, its name, its
  // status and how many of its names lie in that folder; true from `visit` stops.
  void eachOwnFile(const std::function<bool(const std::filesystem::path& folder, const std::string& name,
                                            const struct stat& st, std::uint64_t namesHere)>& visit) const;

  mutable std::mutex mutex_;  // leaf
  std::vector<Folder> folders_;
  std::vector<Folder> exempt_;
  std::vector<File> files_;
};

}  // namespace qm::pf
