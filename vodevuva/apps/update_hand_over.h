#pragma once
// What the sides of an update's hand-over share: the helper that replaces the programs
// (update_apply.cpp), the proof that a core serves and the ending of what a release started
// (update_proof.cpp), the guard (update_guard.cpp) and the staging (update_installer.cpp).
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/update_installer.h"
#include "platform/dir_lock.h"

namespace qm::hand_over {

namespace fs = std::filesystem;

inline constexpr const char* kBackupDir = ".previous";
// Present from before the first program is replaced until the new core is proven or the
// previous programs are back; beside the backup, not in it, so that a release that deletes the
// backup still leaves it. Its lines: the helper's pid, then each program set aside.
inline constexpr const char* kApplyMarker = ".apply-incomplete";
// Held by whoever replaces or puts back the install's programs: one at a time per install.
inline constexpr const char* kInstallLock = ".apply.lock";
inline constexpr const char* kApplyLog = "update-apply.log";
// Held by a guard for its whole watch: one hand-over at a time per install, whichever data
// folder its core serves. A flock of its own, as the install's lock holds the folder's identity.
inline constexpr const char* kHandOverLock = ".hand-over.lock";
// The guard names itself to the helper it runs: the helper may find its parent gone before it
// could ask who it was.
inline constexpr const char* kGuardVariable = "QM_APPLY_GUARD";
// The descriptor of the apply log the guard hands its helper.
inline constexpr const char* kLogVariable = "QM_APPLY_LOG_FD";
// The apply's id the guard hands its helper: their lines carry one id, another apply's another.
inline constexpr const char* kApplyIdVariable = "QM_APPLY_ID";
// This process's apply id: the one handed down, else one of its own.
const std::string& applyId();
// The guard's own links to the programs it watches over, beside the backup: a release that
// removes the backup does not take the way back with it.
inline constexpr const char* kKeptDir = ".previous.kept";
inline constexpr const char* kTempSuffix = ".update-new";
// In the data folder: the programs of an apply whose new core was proven while its marker could
// not be removed (a read-only install, say). A start that finds that marker and those very
// programs installed keeps them and removes the marker.
inline constexpr const char* kProvenRecord = "update-proven";
// The most an apply marker may hold: a pid and four program names.
inline constexpr std::size_t kMaxMarkerBytes = 4096;

// The apply log: a time on every line, each line one append. Opened by name at its first line,
// so that a start with nothing to repair writes nothing, or handed over as a descriptor (the
// guard's, to the helper it runs), never inherited by what either starts.
class ApplyLog {
 public:
  explicit ApplyLog(fs::path file) : file_(std::move(file)) {}
  explicit ApplyLog(int fd) : fd_(fd), opened_(true) {}
  ~ApplyLog();
  ApplyLog(const ApplyLog&) = delete;
  ApplyLog& operator=(const ApplyLog&) = delete;
  void line(const std::string& text);
  // The descriptor, opened now if need be; -1 when the log cannot be written.
  int fd();

 private:
  fs::path file_;
  int fd_ = -1;
  bool opened_ = false;
};

inline std::string secondsText(std::chrono::milliseconds ms) { return std::to_string((ms.count() + 999) / 1000) + " s"; }

// Waits until `done` holds or the limit passes; true when it holds.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds pollEvery) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollEvery);
  }
  return true;
}

// update_apply.cpp: the install folder's programs, their backup and the marker.
bool regularFiles(const fs::path& dir, std::vector<std::string>* names);
int openBackup(const fs::path& installDir, std::string* why);
using ProgramIds = std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>>;
ProgramIds installedPrograms(const fs::path& installDir);
std::vector<std::string> setAsideSince(const fs::path& installDir, const ProgramIds& before);
bool restoreFromBackup(const fs::path& installDir, const std::vector<std::string>& replaced, ApplyLog& log);
std::string joined(const std::vector<std::string>& names);
struct ApplyMarker {
  bool present = false;
  // Read whole and as written: a pid, then programs of a release, each once.
  bool intact = false;
  std::string damage;
  std::vector<std::string> replaced;
};
ApplyMarker readMarker(const fs::path& installDir);
bool writeMarker(const fs::path& installDir, const std::vector<std::string>& replaced, ApplyLog& log);
void removeUnfinishedCopies(const fs::path& installDir);
bool copyProgram(const fs::path& from, const fs::path& to, mode_t mode, const fs::path& installDir, std::string* why);
bool lockInstall(pf::DirectoryLock& lock, const fs::path& installDir, std::chrono::milliseconds limit,
                 std::chrono::milliseconds pollEvery);
// `dataDir` (may be empty): where a proof left for the next start is looked for.
bool repairLocked(const fs::path& installDir, ApplyLog& log, const fs::path& dataDir = {},
                  std::vector<EndedCore>* endedCores = nullptr);
bool recordProven(const fs::path& dataDir, const fs::path& installDir, std::string* error);
// Whether the programs installed now are those a proof recorded in `dataDir`.
bool provenInstall(const fs::path& dataDir, const fs::path& installDir);
// Whether anything of an apply is left in the install folder for a start to deal with: a
// marker, half-made copies or the guard's links. Reads only.
bool applyLeftovers(const fs::path& installDir);
// Copies what `fd` reads to `to` (made new, flushed) with `mode`.
bool copyFromFd(int fd, const fs::path& to, mode_t mode, const fs::path& installDir, std::string* why);
bool rollBack(const fs::path& installDir, const std::vector<std::string>& replaced, const ApplyOptions& options,
              ApplyLog& log);

// update_installer.cpp
// `log` may be null: nothing is said in the install folder.
void removeStaging(const fs::path& stagedDir, ApplyLog* log);

// update_proof.cpp: who serves, and ending what a refused release started.
void endHolders(const fs::path& lockFile, const fs::path& installDir, const ApplyOptions& options, ApplyLog& log);
bool holderAnswers(const fs::path& lockFile, const ApplyOptions& options, std::string* version, std::string* why);
// `spare`: a process (with the processes it started and those between us and it) left running:
// the previous core brought back.
void endRefusedProcesses(const ApplyOptions& options, ApplyLog& log, pid_t spare = 0);
// `cores` (may be null): those of them that held a data folder are added.
void endRefusedRelease(const fs::path& installDir, const std::vector<std::string>& replaced,
                       std::chrono::milliseconds grace, std::chrono::milliseconds pollEvery, ApplyLog& log,
                       std::vector<EndedCore>* cores = nullptr);
bool startAndProve(const std::string& target, const ApplyOptions& options, bool watch, const std::string& label,
                   ApplyLog& log, std::string* version, std::string* why);

}  // namespace qm::hand_over
