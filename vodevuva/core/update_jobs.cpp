/*
 * Runs the core's own updates on two threads: a long-lived one that checks when a check is due,
 * and one per install that stages a release, hands it to the helper and stops the core. A release
 * found by the check thread goes through tryAutomaticInstall, which starts the install or parks it
 * in deferred_ while the executor is busy. mutex_ guards stopping_, leftoversHeld_ and deferred_;
 * installing_ admits one install at a time, and jobMutex_ guards the thread object job_.
 */
#include "core/update_jobs.h"

#include <algorithm>
#include <chrono>

#include "apps/update_installer.h"
#include "core/cli.h"
#include "core/core.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace qm {

using nlohmann::json;

namespace {

// The shortest wait between two passes of the check thread, so a check that cannot record its
// time never spins.
constexpr std::int64_t kMinCheckWakeMs = 1000;

}  // namespace

// service_ is built from options_, not from the parameter just moved from; this relies on options_
// being declared before service_.
CoreUpdates::CoreUpdates(VodevuvaCore& core, const std::filesystem::path& dataDir, CoreUpdateOptions options)
    : core_(core), dataDir_(dataDir), options_(std::move(options)), service_(dataDir, kVodevuvaVersion, options_.checkUrl, options_.checkTotalMs) {
  service_.load();
}

CoreUpdates::~CoreUpdates() {
  stop();
  // The check thread is joined first, since it can itself start an install; after that it can no
  // longer replace job_.
  if (checks_.joinable()) checks_.join();
  std::lock_guard<std::mutex> lock(jobMutex_);
  if (job_.joinable()) job_.join();
}

void CoreUpdates::stop() {
  {
    // Set under the mutex, so a thread that has just tested the flag and is about to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  jobStop_.request_stop();
  checkStop_.request_stop();
}

void CoreUpdates::startChecks() {
  if (!options_.checkThread || checks_.joinable()) return;
  checks_ = std::thread([this] {
    try {
      runChecks();
    } catch (const std::exception& e) {
      logLine(LogLevel::Error, std::string("更新检查线程异常: ") + (*e.what() ? e.what() : "unknown"));
    } catch (...) {
      logLine(LogLevel::Error, "更新检查线程抛出未知异常，已拦截");
    }
  });
}

bool CoreUpdates::waitMs(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

json CoreUpdates::stateJson() {
  json state = service_.snapshot().toJson();
  state["intervalMs"] = service_.intervalMs();
  return state;
}

void CoreUpdates::tryAutomaticInstall(const UpdateInfo& info) {
  if (!info.available || info.downloadUrl.empty() || info.sha256.empty()) return;
  if (!core_.snapshotSettings().autoUpdate || installing_.load()) return;
  // Handed over to once and refused: not fetched, installed nor started again.
  if (info.refusedAtMs > 0) return;
  if (core_.jobsInFlight() > 0) {
    logLine(LogLevel::Info, "auto-update deferred: executor busy");
    std::lock_guard<std::mutex> lock(mutex_);
    deferred_ = info;
    return;
  }
  logLine(LogLevel::Info, "auto-update starting for " + logQuote(info.latestVersion));
  beginInstall(info);
}

void CoreUpdates::runChecks() {
  for (;;) {
    std::optional<UpdateInfo> deferred;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deferred.swap(deferred_);
    }
    // A parked release goes before a due check. tryAutomaticInstall reads the setting again, so
    // switching auto-update off meanwhile drops the release.
    if (deferred) {
      // Waits for the executor to be idle rather than for the next due check.
      if (core_.jobsInFlight() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        deferred_ = std::move(deferred);
      } else {
        tryAutomaticInstall(*deferred);
      }
    } else if (service_.dueForCheck(nowEpochMs())) {
      const UpdateInfo info = check();
      if (checkStop_.stop_requested()) return;
      if (!info.error.empty())
        logLine(LogLevel::Warn, "update check failed: " + logQuote(info.error, 300));
      else if (info.available)
        logLine(LogLevel::Info, "update available: " + logQuote(info.latestVersion));
      else
        logLine(LogLevel::Info, "already up to date");
      core_.broadcastEvent("update", info.toJson());
      tryAutomaticInstall(info);
    }
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting = deferred_.has_value();
    }
    // A failed check is due again well before the hourly wake: the wait ends when it is due.
    int wait = options_.idleRetryMs;
    if (!waiting) {
      const std::int64_t due = service_.msUntilDue(nowEpochMs());
      // With the default wake of 3600000 ms, a due time of 0 gives 1000, 600000 stays and 7200000
      // gives 3600000. The inner min keeps the lower bound from passing the upper one when wakeMs
      // is below 1000, as std::clamp requires.
      wait = static_cast<int>(std::clamp<std::int64_t>(due, std::min<std::int64_t>(kMinCheckWakeMs, options_.wakeMs), options_.wakeMs));
    }
    if (!waitMs(wait)) return;
  }
}

bool CoreUpdates::beginInstall(const UpdateInfo& release) {
  // Test and set in one step, so of two callers at once only one goes on. From here a failure must
  // clear the flag, or later installs would be refused; success leaves it set.
  if (installing_.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(jobMutex_);
  // The previous job has ended (the flag was clear); collect its thread.
  if (job_.joinable()) job_.join();
  try {
    // The release is copied, as the caller's object may be gone while the job runs.
    job_ = std::thread([this, release] {
      try {
        runInstall(release);
      } catch (const std::exception& e) {
        installing_.store(false);
        logLine(LogLevel::Error, std::string("后台任务 updateInstall 异常已拦截: ") + e.what());
      } catch (...) {
        installing_.store(false);
        logLine(LogLevel::Error, "后台任务 updateInstall 抛出未知异常，已拦截");
      }
    });
  } catch (...) {
    installing_.store(false);
    throw;
  }
  return true;
}

void CoreUpdates::holdForLeftovers() {
  std::lock_guard<std::mutex> lock(mutex_);
  leftoversHeld_ = true;
}

void CoreUpdates::clearLeftovers(std::stop_token stop) {
  // The removal runs without mutex_, so the other threads can go on; only afterwards is the hold
  // lifted and a waiting install woken.
  if (const int leftovers = UpdateInstaller::removeLeftovers(dataDir_, std::move(stop)))
    logLine(LogLevel::Info, "removed " + std::to_string(leftovers) + " leftovers of earlier updates");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leftoversHeld_ = false;
  }
  wake_.notify_all();
}

void CoreUpdates::report(const std::string& stage, const std::string& error) {
  json data = service_.snapshot().toJson();
  data["installStage"] = stage;
  if (!error.empty()) data["installError"] = error;
  core_.broadcastEvent("update", data);
}

void CoreUpdates::runInstall(UpdateInfo release) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return !leftoversHeld_ || stopping_; });
    if (stopping_) {
      installing_.store(false);
      return;
    }
  }
  report("downloading", "");
  const std::filesystem::path installDir =
      options_.installDir.empty() ? UpdateInstaller::executableDirectory() : options_.installDir;
  UpdateInstaller installer(dataDir_, installDir);
  const UpdateStageResult staged = installer.stage(release, jobStop_.get_token());
  if (!staged.ok) {
    logLine(LogLevel::Warn, "update install failed: " + logQuote(staged.error, 300));
    // Cleared before the event goes out, so a client that answers "failed" with a new install
    // request is not refused because of this job.
    installing_.store(false);
    report("failed", staged.error);
    return;
  }
  std::string error;
  if (!installer.applyStaged(staged.stagedDir, &error, options_.relaunch, release)) {
    logLine(LogLevel::Warn, "update apply failed: " + logQuote(error, 300));
    installing_.store(false);
    report("failed", error);
    return;
  }
  logLine(LogLevel::Info, "update staged, handing over to installer and shutting down");
  report("restarting", "");
  // Leaves a short gap, 400 ms by default, between the event and the shutdown; a stop from
  // elsewhere cuts it short.
  waitMs(options_.restartDelayMs);
  // The flag stays set: the process is about to end and the helper to replace it.
  core_.markRestarting();
  core_.stop();
}

}  // namespace qm
