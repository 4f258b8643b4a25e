#pragma once
// What the sides of an update's hand-over share: the helper that replaces the programs
// (update_apply.cpp), the proof that a core serves and the ending of what a release started
// (update_proof.cpp), the guard (update_guard.cpp) and the staging (update_installer.cpp).
#include <sys/types.h>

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
// The guard names itself to the helper it runs: the helper may find its parent gone before it
// could ask who it was.
inline constexpr const char* kGuardVariable = "QM_APPLY_GUARD";
inline constexpr const char* kTempSuffix = ".update-new";
// The most an apply marker may hold: a pid and four program names.
inline constexpr std::size_t kMaxMarkerBytes = 4096;

class ApplyLog {
 public:
  explicit ApplyLog(const fs::path& file) : out_(std::fopen(file.c_str(), "abe")) {}
  ~ApplyLog() {
    if (out_) std::fclose(out_);
  }
  ApplyLog(const ApplyLog&) = delete;
  ApplyLog& operator=(const ApplyLog&) = delete;
  void line(const std::string& text) {
    if (!out_) return;
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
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
bool repairLocked(const fs::path& installDir, ApplyLog& log);
bool rollBack(const fs::path& installDir, const std::vector<std::string>& replaced, const ApplyOptions& options,
              ApplyLog& log);

// update_installer.cpp
void removeStaging(const fs::path& stagedDir, ApplyLog& log);

// update_proof.cpp: who serves, and ending what a refused release started.
void endHolders(const fs::path& lockFile, const fs::path& installDir, const ApplyOptions& options, ApplyLog& log);
bool holderAnswers(const fs::path& lockFile, const ApplyOptions& options, std::string* version, std::string* why);
void endRefusedProcesses(const ApplyOptions& options, ApplyLog& log);
void endRefusedRelease(const fs::path& installDir, const std::vector<std::string>& replaced,
                       std::chrono::milliseconds grace, std::chrono::milliseconds pollEvery, ApplyLog& log);
bool startAndProve(const std::string& target, const ApplyOptions& options, bool watch, const std::string& label,
                   ApplyLog& log, std::string* version, std::string* why);

}  // namespace qm::hand_over
