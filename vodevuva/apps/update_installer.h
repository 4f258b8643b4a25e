#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/update.h"

namespace qm {

// The largest release download taken when the release does not announce its size.
inline constexpr std::int64_t kMaxUpdateDownloadBytes = std::int64_t{1} << 30;
// How long a download of unannounced size may take, whatever it has sent by then.
inline constexpr std::chrono::minutes kUnannouncedDownloadTimeLimit{15};

struct UpdateStageResult {
  bool ok = false;
  std::string error;
  std::filesystem::path stagedDir;
};

// How long a release's supervisor has to answer its probe.
inline constexpr std::chrono::milliseconds kSupervisorProbeLimit{10000};

// The name of the lock a serving core holds in its data folder.
inline constexpr const char* kDataFolderLock = "vodevuva.lock";

// What a core answered to "status": its version, and which process answered (from the
// socket's peer credentials; 0 when unknown).
struct StatusAnswer {
  std::string version;
  std::int64_t pid = 0;
};

// How the apply helper waits for the core that started it to let go, the arguments the program
// it starts again gets, and how it proves that program serves.
struct ApplyOptions {
  // For the old core to exit and release its data folder; past it a core of ours that still
  // holds the folder is ended.
  std::chrono::milliseconds waitForExit{60000};
  std::chrono::milliseconds pollEvery{100};
  std::vector<std::string> relaunchArgs;
  // The data folder whose lock the cores hold; empty: no lock is waited for and a relaunch is
  // not proven.
  std::filesystem::path dataDir;
  // True when a core answers "status" now, what it answered in *answer (else why not in *why).
  // Only an answer from the process holding the data folder's lock proves anything.
  std::function<bool(StatusAnswer* answer, std::string* why)> answersStatus;
  // How long a relaunched core has to hold the data folder and answer "status". With the ends
  // and the start of the previous core after it, a refused release leaves no core for well
  // under a minute.
  std::chrono::milliseconds serveLimit{30000};
  // A program that ends within this much of its start failed at its start.
  std::chrono::milliseconds startWindow{3000};
  // How long a relaunched new core must go on holding the data folder, answering "status" and
  // living after its first answer.
  std::chrono::milliseconds proofWindow{10000};
  // The guard's: a helper that ends within this much may still leave the old core serving;
  // one that runs past `helperLimit` (all its own bounds together, and more) is ended.
  std::chrono::milliseconds helperStartWindow{2000};
  std::chrono::milliseconds helperLimit{std::chrono::minutes(4)};
  // The guard's: a helper that, once the previous core has gone, neither changes the install
  // nor writes a line to the apply log for this long is given up. Longer than a core's start
  // and `serveLimit`, the helper's longest silent wait.
  std::chrono::milliseconds idleHelperLimit{std::chrono::seconds(40)};
  // The guard's: how long after the helper's proof a new core is still watched; one that stops
  // serving within it is refused as one that failed its proof.
  std::chrono::milliseconds settleWindow{std::chrono::seconds(60)};
  // How long a process asked to end has before it is killed.
  std::chrono::milliseconds endGrace{std::chrono::seconds(5)};
  // The guard's: the release handed over to, recorded in the data folder when it is refused;
  // empty: nothing is recorded.
  std::string releaseSha256;
  std::string releaseVersion;
};

// A core of a refused release that a repair ended while it held a data folder: that folder and
// the arguments it ran with, for the installed core to serve it again.
struct EndedCore {
  std::filesystem::path dataDir;
  std::vector<std::string> arguments;
};

// What the apply helper starts when it is done: the tray program where there is a display (it
// starts the core), else the core itself with the arguments it served with.
struct UpdateRelaunch {
  bool headlessCore = false;
  std::vector<std::string> coreArguments;
  // The program of the installed version that guards the hand-over; empty: this program.
  std::filesystem::path guardProgram;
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
  // `release`: what was staged, named to the guard so that a refusal of it is remembered.
  bool applyStaged(const std::filesystem::path& stagedDir, std::string* error, const UpdateRelaunch& relaunch = {},
                   const UpdateInfo& release = UpdateInfo()) const;
  // The helper: 0 when every file was replaced (and a relaunched core serves), 1 after a failure
  // and restore.
  static int runApply(const std::filesystem::path& stagedDir, const std::filesystem::path& installDir,
                      const std::string& relaunchTarget, std::int64_t waitPid = 0, const ApplyOptions& options = {});
  // The installed version's watch over a hand-over: starts the release's helper as its child
  // and, whatever becomes of it (it fails, is killed or hangs), undoes an apply it left
  // unproven and starts the installed programs when no core serves. Ends at once with the
  // helper's status when the helper ended within its start window, nothing was replaced and
  // the core that started us still waits (until `handOverDeadlineMs`, steady clock).
  static int guardApply(const std::filesystem::path& stagedDir, const std::filesystem::path& installDir,
                        const std::string& relaunchTarget, std::int64_t waitPid, std::int64_t handOverDeadlineMs,
                        const ApplyOptions& options = {});
  // Puts back the previous programs when an apply was cut short (the helper or the guard was
  // killed before the new core was proven), and removes the copies such an apply left half made.
  // Writes nothing when no apply left anything. A holder of the install's lock that stays
  // stopped for a bounded wait is ended; when the repair cannot run, *problem says why. True
  // when a repair ran.
  // `dataDir`: where a proof the guard could not leave in the install is read.
  // The cores of the release it ended that held a data folder are added to *ended.
  static bool repairInterruptedApply(const std::filesystem::path& installDir, std::string* problem = nullptr,
                                     const std::filesystem::path& dataDir = {}, std::vector<EndedCore>* ended = nullptr);
  // Starts the installed core for the data folder of a core a repair ended, with `arguments`,
  // unless a core holds that folder by now; the apply log and *said tell which.
  static bool serveAgain(const std::filesystem::path& installDir, const EndedCore& core,
                         const std::vector<std::string>& arguments, std::string* said);
  // For a report: what an apply left waiting and what the next start will do with it, else what
  // the last repair did; "" when there is nothing to say. Reads only: ends, repairs and writes
  // nothing.
  static std::string describeInterruptedApply(const std::filesystem::path& installDir,
                                              const std::filesystem::path& dataDir = {});
  // Runs the release's supervisor probe as a subreaper, within `limit`, and ends whatever the
  // probe left running once it has returned. The probe's exit status, 124 past the limit.
  static int runProbe(const std::filesystem::path& supervisor, std::chrono::milliseconds limit);
  // What interrupted downloads, unpacks and applies left in the data folder's "updates": all of
  // it but the release a running helper applies. Links are removed, never followed. The count
  // of entries removed; the stop ends it between two entries, what is left going the next time.
  static int removeLeftovers(const std::filesystem::path& dataDir, std::stop_token stop = {});

  const std::filesystem::path& stagingRoot() const { return stagingRoot_; }
  // How long a download of unannounced size may take (kUnannouncedDownloadTimeLimit unless a
  // test sets a shorter bound).
  void limitUnannouncedDownload(std::chrono::milliseconds limit) { unannouncedDownloadLimit_ = limit; }

 private:
  std::filesystem::path dataDir_;
  std::filesystem::path installDir_;
  std::filesystem::path stagingRoot_;
  std::chrono::milliseconds unannouncedDownloadLimit_ = kUnannouncedDownloadTimeLimit;
};

namespace detail {
// A release version that may become part of a file name.
bool safeReleaseVersion(const std::string& version);
// The process holding the flock on `file` (from /proc/locks), 0 when none does.
std::int64_t flockHolder(const std::filesystem::path& file);
// The folder that holds every required file: the root, else the first of its folders by name.
std::filesystem::path locateUpdatePayload(const std::filesystem::path& root);
}  // namespace detail

}  // namespace qm
