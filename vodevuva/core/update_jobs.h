#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/update.h"
#include "apps/update_installer.h"

namespace qm {

class VodevuvaCore;

// How the core looks for and installs its own updates; tests shorten the waits and point the
// check at a loopback peer.
struct CoreUpdateOptions {
  // Off unless the program turns it on: only a serving core asks the update endpoint by itself.
  bool checkThread = false;
  std::string checkUrl = kUpdateCheckUrl;
  int checkTotalMs = kUpdateCheckTotalMs;
  // Where the programs lie; empty: the folder of the running program.
  std::filesystem::path installDir;
  int wakeMs = 3600000;
  // While an automatic update waits for the executor to become idle.
  int idleRetryMs = 5000;
  int restartDelayMs = 400;
  // What the apply helper starts again once the programs are replaced.
  UpdateRelaunch relaunch;
};

// The update-check thread and the update install job of one core. Both threads are its own and
// joined by its destructor.
class CoreUpdates {
 public:
  CoreUpdates(VodevuvaCore& core, const std::filesystem::path& dataDir, CoreUpdateOptions options);
  ~CoreUpdates();
  CoreUpdates(const CoreUpdates&) = delete;
  CoreUpdates& operator=(const CoreUpdates&) = delete;

  UpdateService& service() { return service_; }
  // A check that the core's stop ends.
  UpdateInfo check() { return service_.check(checkStop_.get_token()); }
  // Starts the check thread when the options ask for it; once.
  void startChecks();
  // Ends both threads' waits; the destructor joins them.
  void stop();
  // Starts the install job; false when one runs already.
  bool beginInstall(const UpdateInfo& release);
  // What earlier runs left in "updates" goes after the start (it can be gigabytes): once held, an
  // install job waits for clearLeftovers before it stages anything, since a release staged under
  // a leftover's name would be taken away with it. `stop` ends the removal between two entries,
  // this service's stop the wait.
  void holdForLeftovers();
  void clearLeftovers(std::stop_token stop);
  bool installing() const { return installing_.load(); }
  // The state object of the UI: the record plus "intervalMs".
  nlohmann::json stateJson();

 private:
  void runChecks();
  void runInstall(UpdateInfo release);
  void report(const std::string& stage, const std::string& error);
  // False when stopping.
  bool waitMs(int ms);
  void tryAutomaticInstall(const UpdateInfo& info);

  VodevuvaCore& core_;
  const std::filesystem::path dataDir_;
  const CoreUpdateOptions options_;
  UpdateService service_;
  std::atomic<bool> installing_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool leftoversHeld_ = false;  // under mutex_
  // An automatic update that found the executor busy; tried again once it is idle.
  std::optional<UpdateInfo> deferred_;
  std::thread checks_;
  std::mutex jobMutex_;
  std::thread job_;
  std::stop_source jobStop_;
  std::stop_source checkStop_;
};

}  // namespace qm
