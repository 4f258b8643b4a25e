#pragma once
#include <filesystem>
#include <mutex>
#include <string>

#include "capability/capability.h"
#include "extensions/watch.h"

namespace qm {

// Static capabilities declared by the JSON files of one folder (<data dir>/capabilities),
// published under the registry source "declarative" and kept in step by a polling watcher.
class DeclarativeCapabilities {
 public:
  DeclarativeCapabilities(CapabilityRegistry& registry, std::filesystem::path directory,
                          ExtensionWatchOptions options = {});
  ~DeclarativeCapabilities();
  DeclarativeCapabilities(const DeclarativeCapabilities&) = delete;
  DeclarativeCapabilities& operator=(const DeclarativeCapabilities&) = delete;

  // Reads every file, publishes the valid ones and returns their number. While the folder or a
  // file in it cannot be read, what was published stays and -1 comes back (see unreadable()).
  int scan();
  // Empty, or why the last scan could not read the folder: never "no capabilities".
  std::string unreadable() const;
  std::string directorySignature() const;
  void startWatching();
  void stop();

 private:
  int scanLocked();
  void poll();

  CapabilityRegistry& registry_;
  const std::filesystem::path directory_;
  // Held for a whole scan and for the watcher's comparison: scans never overlap.
  std::mutex scanMutex_;
  std::string lastSignature_;
  mutable std::mutex stateMutex_;  // leaf: guards unreadable_
  std::string unreadable_;
  PollingWatcher watcher_;  // last: stopped before the rest goes
};

}  // namespace qm
