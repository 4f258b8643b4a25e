#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/update.h"

namespace qm {

// The largest release download taken when the release does not announce its size.
inline constexpr std::int64_t kMaxUpdateDownloadBytes = std::int64_t{1} << 30;

struct UpdateStageResult {
  bool ok = false;
  std::string error;
  std::filesystem::path stagedDir;
};

// How long the apply helper waits for the core that started it to exit, and the arguments the
// program it starts again gets.
struct ApplyOptions {
  std::chrono::milliseconds waitForExit{30000};
  std::chrono::milliseconds pollEvery{100};
  std::vector<std::string> relaunchArgs;
};

// What the apply helper starts when it is done: the tray program where there is a display (it
// starts the core), else the core itself with the arguments it served with.
struct UpdateRelaunch {
  bool headlessCore = false;
  std::vector<std::string> coreArguments;
};

// Turns an available release into a staged folder of new programs (`stage`), starts the staged
// core as the helper that replaces the installed ones (`applyStaged`), and is that helper's
// work (`runApply`).
class UpdateInstaller {
 public:
  UpdateInstaller(std::filesystem::path dataDir, std::filesystem::path installDir);

  // The folder of the running program, from /proc/self/exe; empty when it cannot be read.
  static std::filesystem::path executableDirectory();
  static std::vector<std::string> requiredFiles();

  // A stop ends the download early, as failed.
  UpdateStageResult stage(const UpdateInfo& release, std::stop_token cancel = {}) const;
  // Starts the helper, detached, with this process's id so it waits for us to exit.
  bool applyStaged(const std::filesystem::path& stagedDir, std::string* error, const UpdateRelaunch& relaunch = {}) const;
  // The helper: 0 when every file was replaced, 1 after a failure and restore.
  static int runApply(const std::filesystem::path& stagedDir, const std::filesystem::path& installDir,
                      const std::string& relaunchTarget, std::int64_t waitPid = 0, const ApplyOptions& options = {});
  // Puts back the previous programs when an apply was cut short (the helper was killed between
  // replacing files), and removes the copies such an apply left half made. True when a repair
  // ran.
  static bool repairInterruptedApply(const std::filesystem::path& installDir);

  const std::filesystem::path& stagingRoot() const { return stagingRoot_; }

 private:
  void removeEarlierStagings(const std::string& version) const;

  std::filesystem::path dataDir_;
  std::filesystem::path installDir_;
  std::filesystem::path stagingRoot_;
};

namespace detail {
// A release version that may become part of a file name.
bool safeReleaseVersion(const std::string& version);
// The folder that holds every required file: the root, else the first of its folders by name.
std::filesystem::path locateUpdatePayload(const std::filesystem::path& root);
}  // namespace detail

}  // namespace qm
