#pragma once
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
};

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

}  // namespace qm::pf
