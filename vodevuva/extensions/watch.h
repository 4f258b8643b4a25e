#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capability/capability.h"
#include "foundation/thread_group.h"

namespace qm {

struct ExtensionWatchOptions {
  // How often a watcher compares its directory signature.
  std::chrono::milliseconds pollInterval{3000};
};

// The polling loop of an extension host: calls `poll` once per interval until stopped. `stop`
// wakes the wait at once, so it returns as soon as a poll in progress ends.
class PollingWatcher {
 public:
  PollingWatcher(std::string name, std::chrono::milliseconds interval);
  ~PollingWatcher();
  PollingWatcher(const PollingWatcher&) = delete;
  PollingWatcher& operator=(const PollingWatcher&) = delete;

  // Does nothing while a loop runs. With `pollFirst` the first poll comes without a wait.
  void start(std::function<void()> poll, bool pollFirst = false);
  // Does nothing when no loop runs.
  void stop();
  bool running() const { return running_.load(); }

 private:
  const std::string name_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> running_{false};
  std::mutex waitMutex_;
  std::condition_variable wake_;
  ThreadGroup group_{1};  // last: joined before the rest goes
};

// Names of the capabilities built into the program and of the loop's own tools, as name keys
// (capabilityNameKey): an extension may not take them over.
std::set<std::string> reservedCapabilityNames(const CapabilityRegistry& registry);

// Publishes `defs` as the registry source `source`, leaving out every name another source
// already publishes (whichever loaded first keeps it) and every repeat of a name in `defs`, with
// one log line per name left out.
void publishUntaken(CapabilityRegistry& registry, const std::string& source, std::vector<CapabilityDef> defs,
                    const std::string& logPrefix);

// A file's last-write time as the signed tick count of the file clock.
std::string fileTimeTicks(const std::filesystem::path& file, std::error_code& ec);

}  // namespace qm
