#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// Where the programs ask whether a newer release exists; it does not follow the configured
// gateway.
inline constexpr const char* kUpdateCheckUrl = "https://gateway.quenmark.com/gateway/api/updates/check";
inline constexpr std::int64_t kDefaultUpdateIntervalMs = 604800000;  // 7 days
// After a failed check (no network yet, say) the next one is due this soon; the check thread
// wakes when the next check is due, and at least hourly.
inline constexpr std::int64_t kFailedCheckRetryMs = 1800000;  // 30 minutes
// A check's whole exchange; its answer is small, so one that takes longer is a server that trickles.
inline constexpr int kUpdateCheckTotalMs = 30000;
// How long the check waits for the next byte of the answer.
inline constexpr int kUpdateCheckIdleMs = 10000;

// The newest release as the update check last described it.
struct UpdateInfo {
  bool available = false;
  bool mandatory = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string notes;
  std::string publishedAt;
  std::string downloadUrl;
  std::int64_t downloadSize = 0;
  std::string sha256;
  std::int64_t lastCheckMs = 0;
  std::string error;
  // This very release (by its SHA-256) was handed over to once and refused: when, and why.
  std::int64_t refusedAtMs = 0;
  std::string refusedReason;

  nlohmann::json toJson() const;
};

// The last release the installed version's guard refused after handing over to it, kept in the
// data folder: that archive is never downloaded, installed or started again.
inline constexpr const char* kRefusedReleaseFile = "update-refused.json";
struct RefusedRelease {
  std::string sha256;
  std::string version;
  std::int64_t atMs = 0;
  std::string reason;
};
// False when there is no record, or none that can be read whole.
bool readRefusedRelease(const std::filesystem::path& dataDir, RefusedRelease* out);
bool recordRefusedRelease(const std::filesystem::path& dataDir, const RefusedRelease& release, std::string* error);

// Asks the update endpoint whether a newer release exists and keeps the answer, with the check
// interval, in "update.json" of the data directory. Installs nothing (see UpdateInstaller).
class UpdateService {
 public:
  UpdateService(std::filesystem::path dataDir, std::string currentVersion, std::string checkUrl = kUpdateCheckUrl,
                int checkTotalMs = kUpdateCheckTotalMs, int checkIdleMs = kUpdateCheckIdleMs);

  void load();
  void persist() const;
  // A check that `cancel` ends (a shutdown) changes nothing and returns the last record.
  UpdateInfo check(std::stop_token cancel = {});
  UpdateInfo snapshot() const;
  std::int64_t intervalMs() const;
  bool dueForCheck(std::int64_t nowMs) const;
  // How long until the next check is due; 0 when it is due now.
  std::int64_t msUntilDue(std::int64_t nowMs) const;
  // The request the check sends.
  std::string checkAddress() const;

  // The version without its "-" or "+" suffix.
  static std::string releaseVersion(const std::string& version);
  // Orders two versions by their release parts, number by number ("3.1" equals "3.1.0", "3.10"
  // follows "3.9"); a part that is not a number is compared as text. -1, 0 or 1.
  static int compareVersions(const std::string& a, const std::string& b);

 private:
  const std::filesystem::path statePath_;
  const std::string currentVersion_;
  const std::string checkUrl_;
  const int checkTotalMs_;
  const int checkIdleMs_;
  mutable std::mutex mutex_;
  UpdateInfo info_;
  std::int64_t interval_ = kDefaultUpdateIntervalMs;
  // Two checks may persist at once; their writes go one after the other.
  mutable std::mutex persistMutex_;
  mutable std::string unreadable_;  // guarded by persistMutex_: update.json could not be read
};

}  // namespace qm
