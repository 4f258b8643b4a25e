#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/manifest.h"

namespace qm {

inline constexpr std::int64_t kMaxAppPackageBytes = 268435456;

// The error of an install a stop cut short. What it staged stays where it is: the next start
// removes it and says so (see clearStaging).
inline constexpr const char* kInstallCutShort = "Install cut short by the stop; nothing was changed";
// The refusal of a transfer while what the last run left staged is still being removed.
inline constexpr const char* kStagingBeingCleared =
    "Application staging is still being cleared after the last run; try again shortly";

struct AppInstallResult {
  bool ok = false;
  std::string error;
  AppInstallMetadata metadata;
};

// One installed package as read from disk; the first seven fields are its AppInstallMetadata.
struct InstalledPackage {
  std::string appId;
  std::string version;
  AppPackageKind kind = AppPackageKind::PROCESS_APP;
  std::string serial;
  std::string execution;
  std::string hostId;
  std::string extensionPoint;
  std::string displayName;
  std::filesystem::path directory;
  bool disabled = false;
  std::string previousVersion;

  AppInstallMetadata metadata() const {
    return AppInstallMetadata{appId, version, kind, serial, execution, hostId, extensionPoint};
  }
};

struct AppLifecycleResult {
  bool ok = false;
  std::string error;
  std::string version;
};

struct AppInstallerOptions {
  // Bytes an archive may unpack to, all files together.
  std::uint64_t maxUnpackedBytes = std::uint64_t{2} << 30;
  // Transfers open at once, and the bytes they may stage together (by the sizes they declared).
  std::size_t maxTransfers = 8;
  std::int64_t maxStagingBytes = std::int64_t{512} << 20;
  // A transfer that takes no chunk for this long is dropped with its file.
  std::chrono::milliseconds transferIdle = std::chrono::minutes(5);
  // Test seam for folder moves: called with the step's name ("activate", "keep-previous",
  // "rollback") before it runs; an error code makes that step fail as the system would. Also
  // called with "unpacked" once a commit's archive is unpacked and checked (its result ignored).
  std::function<std::error_code(std::string_view step)> faultBeforeMove;
};

// The one owner of the app packages below <data dir>/apps: chunked transfers into
// <data dir>/market/staging, their checks and installation, the listing, and the lifecycle
// operations. One lock of its own serialises every change to the package folders and every
// listing, so a listing never sees a swap half done (a commit takes it only once its archive is
// unpacked); another guards the pending transfers.
class AppInstaller {
 public:
  struct Transfer {
    AppInstallMetadata metadata;
    std::int64_t expectedSize = 0;
    std::int64_t receivedBytes = 0;
    int nextSequence = 0;
    std::string sha256;
    std::filesystem::path file;
    // Who started it (see cancelOwnedBy), and when it last took a chunk.
    std::string owner;
    std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();
  };

  explicit AppInstaller(std::filesystem::path dataDir, AppInstallerOptions options = {});
  ~AppInstaller();
  AppInstaller(const AppInstaller&) = delete;
  AppInstaller& operator=(const AppInstaller&) = delete;

  // Refused past the count of open transfers or the staging bound; transfers idle too long go
  // first.
  bool begin(const std::string& id, const AppInstallMetadata& declared, std::int64_t size, std::string sha256,
             std::string* error, std::string owner = {});
  bool append(const std::string& id, int sequence, const std::vector<std::uint8_t>& bytes, std::string* error);
  void cancel(const std::string& id);
  // Every open transfer `owner` started (its link has gone, so no chunk of them can come).
  void cancelOwnedBy(const std::string& owner);
  // Drops the transfers idle past the bound, with their files. Also done on a timer of the
  // installer's own while any transfer is open, so they go even if no other transfer begins.
  void expireIdle();
  std::size_t openTransfers() const;
  std::optional<AppInstallMetadata> metadata(const std::string& id) const;
  // Called once a commit's package passed every check, just before it replaces what is installed:
  // what runs from the package's files stops then, and a refused package never stops anything.
  using BeforeActivate = std::function<void(const AppInstallMetadata&)>;
  // A stop heard before the swap ends it with kInstallCutShort; a swap once begun is finished.
  AppInstallResult commit(const std::string& id, int chunks, const BeforeActivate& beforeActivate = {},
                          std::stop_token stop = {});
  // The two halves of commit: the transfer ends at once (later chunks find none), and what it
  // received is checked and installed when the caller is ready to wait for that (none taken:
  // the transfer was not started).
  std::optional<Transfer> takeTransfer(const std::string& id);
  AppInstallResult commitTransfer(const std::string& id, std::optional<Transfer> transfer, int chunks,
                                  const BeforeActivate& beforeActivate = {}, std::stop_token stop = {});
  // A package file on this disk: checked and read without unpacking, then fed through the same
  // transfer as a remote package, so it passes exactly the same checks.
  std::optional<AppInstallMetadata> inspectLocalArchive(const std::filesystem::path& archive, std::string* error) const;
  AppInstallResult installLocalArchive(const std::filesystem::path& archive, const std::string& transferId,
                                       const BeforeActivate& beforeActivate = {}, std::stop_token stop = {});
  std::optional<std::filesystem::path> resolveInstallTarget(const AppInstallMetadata& metadata, std::string* error) const;
  // Empties the staging folder: at start-up, what it holds is a download or an unpack folder of
  // an install the end of the program cut short. Says so in the log, and keeps what the user
  // reads of it (cutShortNotice) until the next install begins. The stop ends it between two
  // entries; what is left goes the next time.
  void clearStaging(std::stop_token stop = {});
  // Until clearStaging has run, every transfer is refused (kStagingBeingCleared): a transfer's
  // files are named after its id, which may be a leftover's, and could go with it.
  void holdUntilCleared();
  // For installs on a thread of their own: returns once transfers may begin, false when `stop`
  // came first.
  bool awaitCleared(std::stop_token stop);
  std::string cutShortNotice() const;

  // Empty, or why the folder of installed apps cannot be read: then the list is not "none", and
  // no install may begin (it could not tell what it replaces).
  std::string appsUnreadable() const;
  std::vector<InstalledPackage> installedPackages() const;
  std::optional<InstalledPackage> installedPackage(const std::string& appId) const;
  static bool isDisabled(const std::filesystem::path& folder);
  std::optional<InstalledPackage> readInstalled(const std::filesystem::path& folder) const;
  void collectExtensions(const InstalledPackage& host, std::vector<InstalledPackage>* out) const;

  AppLifecycleResult rollback(const std::string& appId);
  AppLifecycleResult setEnabled(const std::string& appId, bool enabled);
  AppLifecycleResult uninstall(const std::string& appId);

  const std::filesystem::path& dataDirectory() const { return dataDir_; }
  const std::filesystem::path& stagingDirectory() const { return stagingDir_; }

 private:
  AppInstallResult commitChecked(const std::string& id, const Transfer& transfer, const BeforeActivate& beforeActivate,
                                 const std::stop_token& stop);
  // The ids of the packages whose files lie in the staging leftover `path`, when they can be read.
  std::optional<std::string> stagedAppId(const std::filesystem::path& path) const;
  bool activate(const std::filesystem::path& payload, const std::filesystem::path& target, std::string* error);
  std::vector<InstalledPackage> listLocked() const;
  std::error_code fault(std::string_view step) const;
  // Takes the transfers that `drop` picks out of the list; their files are the caller's to remove.
  std::vector<std::filesystem::path> takeLocked(const std::function<bool(const Transfer&)>& drop);
  // The timer: sleeps until the oldest transfer would be idle too long, or until one begins.
  void expireOnTimer(std::stop_token stop);

  const std::filesystem::path dataDir_;
  const std::filesystem::path stagingDir_;
  const AppInstallerOptions options_;
  mutable std::mutex transfersMutex_;
  std::map<std::string, Transfer> transfers_;
  std::string cutShortNotice_;  // under transfersMutex_
  bool clearing_ = false;       // under transfersMutex_
  // Package folders: commits, lifecycle operations and listings, one at a time.
  mutable std::mutex packagesMutex_;
  // One expiry at a time, so once expireIdle returns, what was idle is gone with its file even
  // when the timer took it.
  std::mutex expiryMutex_;
  std::condition_variable_any transferBegun_;
  std::condition_variable_any cleared_;
  // Started with the first transfer; last, so it ends before what it uses goes.
  std::jthread expiryTimer_;
};

}  // namespace qm
