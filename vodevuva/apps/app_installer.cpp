#include "apps/app_installer.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "apps/app_folders.h"
#include "apps/archive_inspection.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/sha256.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/paths.h"
#include "platform/strict_tree.h"
#include "platform/zip_archive.h"

namespace qm {

namespace fs = std::filesystem;
using apps::containedBy;

namespace {

constexpr const char* kDisabledMarker = ".disabled";

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Folders that sit beside packages but are not packages: the kept version, and what an
// interrupted swap may leave.
bool isSideFolder(const std::string& name) { return endsWith(name, ".previous") || endsWith(name, ".rollback-tmp"); }

fs::path sibling(const fs::path& folder, const char* suffix) {
  return folder.parent_path() / (folder.filename().string() + suffix);
}

bool pathPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string lowerHex(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// No more of a manifest is read than the parser would take: a package may hold gigabytes of
// blanks under that name. A link, a FIFO or a folder in its place is not read.
nlohmann::json parseManifestFile(const fs::path& file) {
  const StateText read = readStateText(file, kJsonMaxBytes, false, false, false);
  if (read.oversized) throw std::runtime_error("manifest is larger than the JSON size limit");
  if (read.status == StateFileStatus::Unreadable) throw std::runtime_error("manifest cannot be read: " + read.detail);
  return parseJsonOrThrow(read.text);
}

// The directories in `folder` (links followed), in the order the system lists them; a listing
// error ends the list without failing the caller.
std::vector<fs::directory_entry> subfolders(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    const bool dir = it->is_directory(typeError);
    if (typeError) break;
    if (dir) out.push_back(*it);
  }
  return out;
}

// `path`'s place below the data folder, '/'-separated; empty when it lies anywhere else.
std::string belowData(const fs::path& dataDir, const fs::path& path) {
  fs::path base = dataDir.lexically_normal();
  if (!base.has_filename() && base != base.root_path()) base = base.parent_path();
  const std::string relative = path.lexically_normal().lexically_relative(base).generic_string();
  if (relative.empty() || relative == "." || relative == ".." || relative.rfind("../", 0) == 0) return {};
  return relative;
}

// Each folder from the data folder down to `relative`, looked at and made through descriptors
// that follow no link, so a link swapped in meanwhile makes a later step fail rather than lead
// outside. A link where one of our own folders belongs is removed when `dropLinks` (what it
// names lies outside the data folder), else refused with ELOOP. With `make`, missing folders
// are made; without, a missing one ends the walk, as nothing lies below it.
bool ownFolders(const pf::StrictTree& tree, const std::string& relative, bool dropLinks, bool make, int* error) {
  std::string at;
  for (std::size_t from = 0; from <= relative.size();) {
    std::size_t end = relative.find('/', from);
    if (end == std::string::npos) end = relative.size();
    if (!at.empty()) at += '/';
    at.append(relative, from, end - from);
    from = end + 1;
    pf::FileStatus status = tree.linkStatus(at);
    if (status.kind == pf::FileKind::SYMLINK) {
      *error = ELOOP;
      if (!dropLinks || !tree.removeFile(at, error)) return false;
      status = tree.linkStatus(at);
    }
    if (status.missing()) {
      if (!make) return true;
      int made = 0;
      if (!tree.makeDirectory(at, &made, 0700)) {
        if (made != EEXIST) {
          *error = made;
          return false;
        }
      } else if (!tree.setDirectoryMode(at, 0700, &made)) {
        // Ours alone from the start, not from the next start's tightening.
        *error = made;
        return false;
      }
      status = tree.linkStatus(at);
    }
    if (status.kind != pf::FileKind::DIRECTORY) {
      *error = status.kind == pf::FileKind::SYMLINK ? ELOOP : (status.error != 0 ? status.error : ENOTDIR);
      return false;
    }
  }
  return true;
}

// Removes what lies at `path` below the data folder through descriptors, never following a
// link (a link is removed itself). True when nothing is there any more; a failure of a
// leftover's removal is no reason to stop, as the next run clears it again.
bool discardBelow(const fs::path& dataDir, const fs::path& path, const std::function<bool()>& stopped = {}) {
  const std::string relative = belowData(dataDir, path);
  if (relative.empty()) return false;
  const pf::StrictTree tree(dataDir);
  if (tree.linkStatus(relative).kind == pf::FileKind::DIRECTORY)
    tree.removeTree(relative, stopped);
  else
    tree.removeFile(relative, nullptr);
  return tree.linkStatus(relative).missing();
}

// Identity, kind and serial as declared, byte for byte: an empty declared serial admits only a
// manifest without one, so a caller that cannot name the serial installs no v2 package.
bool matchesDeclaration(const AppInstallMetadata& manifest, const AppInstallMetadata& declared) {
  return manifest.appId == declared.appId && manifest.version == declared.version &&
         manifest.kind == declared.kind && manifest.serial == declared.serial;
}

}  // namespace

AppInstaller::AppInstaller(fs::path dataDir, AppInstallerOptions options)
    : dataDir_(std::move(dataDir)), stagingDir_(dataDir_ / "market" / "staging"), options_(std::move(options)) {}

AppInstaller::~AppInstaller() = default;

std::error_code AppInstaller::fault(std::string_view step) const {
  return options_.faultBeforeMove ? options_.faultBeforeMove(step) : std::error_code();
}

// ---------------------------------------------------------------------------------------------
// Transfers

std::vector<fs::path> AppInstaller::takeLocked(const std::function<bool(const Transfer&)>& drop) {
  std::vector<fs::path> files;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (drop(it->second)) {
      files.push_back(it->second.file);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  return files;
}

void AppInstaller::expireIdle() {
  const std::lock_guard<std::mutex> expiring(expiryMutex_);
  const auto before = std::chrono::steady_clock::now() - options_.transferIdle;
  std::vector<fs::path> files;
  {
    std::lock_guard<std::mutex> lock(transfersMutex_);
    files = takeLocked([before](const Transfer& t) { return t.lastActive < before; });
  }
  if (!files.empty())
    logLine(LogLevel::Warn, "dropped " + std::to_string(files.size()) + " application transfer(s) that took no chunk for " +
                                std::to_string(options_.transferIdle.count() / 1000) + " s");
  for (const auto& file : files) discardBelow(dataDir_, file);
}

void AppInstaller::expireOnTimer(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(transfersMutex_);
  while (!stop.stop_requested()) {
    if (transfers_.empty()) {
      transferBegun_.wait(lock, stop, [this] { return !transfers_.empty(); });
      continue;
    }
    auto oldest = transfers_.begin()->second.lastActive;
    for (const auto& [id, t] : transfers_) oldest = std::min(oldest, t.lastActive);
    const auto due = oldest + options_.transferIdle;
    // A transfer begun meanwhile is due later than the oldest, so only the stop ends this early.
    transferBegun_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    expireIdle();
    lock.lock();
  }
}

void AppInstaller::cancelOwnedBy(const std::string& owner) {
  std::vector<fs::path> files;
  {
    std::lock_guard<std::mutex> lock(transfersMutex_);
    files = takeLocked([&owner](const Transfer& t) { return t.owner == owner; });
  }
  for (const auto& file : files) discardBelow(dataDir_, file);
}

std::size_t AppInstaller::openTransfers() const {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  return transfers_.size();
}

bool AppInstaller::begin(const std::string& id, const AppInstallMetadata& declared, std::int64_t size, std::string sha256,
                         std::string* error, std::string owner) {
  if (!validIdentifier(id) || !validAppFolderName(declared.appId) || declared.version.empty() ||
      declared.version.size() > 64) {
    *error = "Invalid application package metadata";
    return false;
  }
  if (declared.kind == AppPackageKind::EXTENSION &&
      (!validAppFolderName(declared.hostId) || declared.extensionPoint.empty() || declared.extensionPoint.size() > 128)) {
    *error = "Invalid extension host metadata";
    return false;
  }
  // What it would replace cannot be told: refused at the start, not after the transfer.
  if (std::string unreadable = appsUnreadable(); !unreadable.empty()) {
    *error = unreadable;
    return false;
  }
  if (!declared.serial.empty() && !validSerial(declared.serial)) {
    *error = "Invalid application package serial";
    return false;
  }
  if (size < 1 || size > kMaxAppPackageBytes || sha256.size() != 64) {
    *error = "Invalid application package size or checksum";
    return false;
  }
  sha256 = lowerHex(std::move(sha256));
  expireIdle();
  {
    // The same id starts over, so its old transfer does not count.
    std::lock_guard<std::mutex> lock(transfersMutex_);
    if (clearing_) {
      *error = kStagingBeingCleared;
      return false;
    }
    // What the user read of the last run's install is old news once another begins.
    cutShortNotice_.clear();
    std::size_t open = 0;
    std::int64_t staged = 0;
    for (const auto& [other, t] : transfers_) {
      if (other == id) continue;
      ++open;
      staged += t.expectedSize;
    }
    if (open >= options_.maxTransfers) {
      *error = "Too many application transfers at once (limit " + std::to_string(options_.maxTransfers) +
               "); commit or cancel one first";
      return false;
    }
    if (staged + size > options_.maxStagingBytes) {
      *error = "Application staging is full: " + std::to_string(open) + " transfer(s) hold " +
               std::to_string(staged >> 20) + " MiB of the " + std::to_string(options_.maxStagingBytes >> 20) +
               " MiB allowed";
      return false;
    }
  }
  // The data folder itself is given, not ours to check; what lies below it is.
  (void)pf::makePrivateDirectories(dataDir_);
  const pf::StrictTree tree(dataDir_);
  const std::string staging = belowData(dataDir_, stagingDir_);
  int err = 0;
  if (staging.empty() || !ownFolders(tree, staging, true, true, &err)) {
    *error = "Unable to create application staging directory";
    return false;
  }
  const fs::path file = stagingDir_ / (id + ".zip");
  discardBelow(dataDir_, file);
  if (!tree.createFile(staging + "/" + id + ".zip", "", 0600, nullptr, &err)) {
    *error = "Unable to create application download";
    return false;
  }
  std::lock_guard<std::mutex> lock(transfersMutex_);
  transfers_[id] = Transfer{declared, size, 0, 0, std::move(sha256), file, std::move(owner), std::chrono::steady_clock::now()};
  if (!expiryTimer_.joinable()) {
    try {
      expiryTimer_ = std::jthread([this](std::stop_token stop) { expireOnTimer(std::move(stop)); });
    } catch (const std::system_error& e) {
      // Idle transfers then still go when the next one begins.
      logLine(LogLevel::Warn, std::string("cannot start the application transfer timer: ") + e.what());
    }
  }
  transferBegun_.notify_all();
  return true;
}

bool AppInstaller::append(const std::string& id, int sequence, const std::vector<std::uint8_t>& bytes,
                          std::string* error) {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) {
    *error = "Application transfer was not started";
    return false;
  }
  Transfer& t = it->second;
  if (sequence != t.nextSequence) {
    *error = "Application chunk sequence is invalid";
    return false;
  }
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > t.expectedSize - t.receivedBytes) {
    *error = "Application chunk length is invalid";
    return false;
  }
  const pf::StrictTree tree(dataDir_);
  const pf::ConfinedFile out = tree.openAppend(belowData(dataDir_, t.file));
  if (!out.isOpen() || !out.writeAll(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    *error = "Unable to write application chunk";
    return false;
  }
  t.nextSequence += 1;
  t.receivedBytes += static_cast<std::int64_t>(bytes.size());
  t.lastActive = std::chrono::steady_clock::now();
  return true;
}

void AppInstaller::cancel(const std::string& id) {
  fs::path file;
  {
    std::lock_guard<std::mutex> lock(transfersMutex_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    file = it->second.file;
    transfers_.erase(it);
  }
  discardBelow(dataDir_, file);
}

std::optional<AppInstallMetadata> AppInstaller::metadata(const std::string& id) const {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return std::nullopt;
  return it->second.metadata;
}

void AppInstaller::holdUntilCleared() {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  clearing_ = true;
}

void AppInstaller::clearStaging(std::stop_token stop) {
  std::vector<fs::path> stale;
  // Transfers may begin once it has run; a stopped one leaves them refused, as the program ends.
  auto cleared = [this](std::string notice) {
    {
      std::lock_guard<std::mutex> lock(transfersMutex_);
      clearing_ = false;
      if (!notice.empty()) cutShortNotice_ = std::move(notice);
    }
    cleared_.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(transfersMutex_);
    if (!transfers_.empty()) return;  // not at start-up after all (and so not held)
    // A link there is taken away itself: emptying it would empty what it names.
    const pf::StrictTree tree(dataDir_);
    const std::string staging = belowData(dataDir_, stagingDir_);
    int err = 0;
    std::vector<std::string> names;
    if (!staging.empty() && ownFolders(tree, staging, true, false, &err) && tree.listNames(staging, names))
      for (const auto& name : names) stale.push_back(stagingDir_ / name);
  }
  if (stale.empty()) return cleared({});
  const std::function<bool()> stopped = [&stop] { return stop.stop_requested(); };
  std::set<std::string> ids;
  for (const auto& path : stale) {
    if (stopped()) return;
    if (auto id = stagedAppId(path)) ids.insert(*id);
  }
  for (const auto& path : stale) {
    if (stopped()) return;
    discardBelow(dataDir_, path, stopped);
  }
  std::string named;
  for (const auto& id : ids) named += (named.empty() ? "" : ", ") + id;
  cleared("上次退出时" + (named.empty() ? std::string("有应用") : "应用 " + named.substr(0, 300) + " ") +
          "尚未安装完成，已撤销这次安装，已安装的应用未被改动；如仍需要，请重新安装");
  logLine(LogLevel::Warn, "an install the end of the last run cut short was undone (" + std::to_string(stale.size()) +
                              " staged item(s) removed" + (named.empty() ? "" : ", " + logQuote(named, 300)) +
                              "); what was installed is unchanged");
}

bool AppInstaller::awaitCleared(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(transfersMutex_);
  return cleared_.wait(lock, stop, [this] { return !clearing_; });
}

std::string AppInstaller::cutShortNotice() const {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  return cutShortNotice_;
}

std::optional<std::string> AppInstaller::stagedAppId(const fs::path& path) const {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (fs::is_directory(status)) {
    for (const char* name : {kPlatformManifestName, kLegacyManifestName}) {
      const fs::path payload = apps::locatePayload(path, name);
      if (payload.empty()) continue;
      if (auto read = readInstalled(payload)) return read->appId;
    }
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) return std::nullopt;
  std::string error;
  if (auto metadata = inspectLocalArchive(path, &error)) return metadata->appId;
  return std::nullopt;
}

AppInstallResult AppInstaller::commit(const std::string& id, int chunks, const BeforeActivate& beforeActivate,
                                      std::stop_token stop) {
  return commitTransfer(id, takeTransfer(id), chunks, beforeActivate, std::move(stop));
}

std::optional<AppInstaller::Transfer> AppInstaller::takeTransfer(const std::string& id) {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return std::nullopt;
  Transfer transfer = std::move(it->second);
  transfers_.erase(it);
  return transfer;
}

AppInstallResult AppInstaller::commitTransfer(const std::string& id, std::optional<Transfer> transfer, int chunks,
                                            const BeforeActivate& beforeActivate, std::stop_token stop) {
  if (!transfer) return AppInstallResult{false, "Application transfer was not started", {}};
  if (chunks != transfer->nextSequence || transfer->receivedBytes != transfer->expectedSize) {
    discardBelow(dataDir_, transfer->file);
    return AppInstallResult{false, "Application transfer is incomplete", {}};
  }
  return commitChecked(id, *transfer, beforeActivate, stop);
}

// The checks and the unpacking touch nothing installed and run without the package lock, so a
// listing is never held behind a large package; the lock covers finding the target and the swap.
AppInstallResult AppInstaller::commitChecked(const std::string& id, const Transfer& transfer,
                                            const BeforeActivate& beforeActivate, const std::stop_token& stop) {
  auto fail = [](std::string message) { return AppInstallResult{false, std::move(message), {}}; };
  // Left as staged: the stop is not held by removing gigabytes, and the next start says what it undid.
  auto cutShort = [&fail] {
    logLine(LogLevel::Warn, "application install cut short by the stop; its staged files go at the next start");
    return fail(kInstallCutShort);
  };
  if (stop.stop_requested()) return cutShort();
  bool hashed = false;
  const std::string digest = sha256HexOfFile(transfer.file, &hashed);
  if (!hashed || digest != transfer.sha256) {
    discardBelow(dataDir_, transfer.file);
    return fail("Application checksum does not match the catalog");
  }
  std::string error;
  if (!apps::safeArchiveEntries(transfer.file, &error)) {
    discardBelow(dataDir_, transfer.file);
    return fail(error);
  }
  const fs::path unpacked = stagingDir_ / ("unpacked-" + id);
  discardBelow(dataDir_, unpacked);
  int err = 0;
  (void)ownFolders(pf::StrictTree(dataDir_), belowData(dataDir_, unpacked), true, true, &err);
  std::error_code ec;
  std::string why;
  pf::ZipExtractLimits limits;
  limits.maxTotalBytes = options_.maxUnpackedBytes;
  limits.stopped = [&stop] { return stop.stop_requested(); };
  limits.ownerOnly = true;
  if (!pf::extractZip(transfer.file, unpacked, apps::normalizeArchiveName, limits, &why)) {
    if (stop.stop_requested()) return cutShort();
    discardBelow(dataDir_, unpacked);
    discardBelow(dataDir_, transfer.file);
    return fail("Unable to extract application archive: " + why.substr(0, 300));
  }
  // The extractor makes nothing but files and folders; this holds that promise to account.
  for (fs::recursive_directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const bool link = it->is_symlink(typeError);
    if (link || typeError) {
      discardBelow(dataDir_, unpacked);
      discardBelow(dataDir_, transfer.file);
      return fail("Application archive contains an unsupported link");
    }
  }
  discardBelow(dataDir_, transfer.file);

  std::string manifestName = kPlatformManifestName;
  fs::path payload = apps::locatePayload(unpacked, manifestName);
  if (payload.empty()) {
    manifestName = kLegacyManifestName;
    payload = apps::locatePayload(unpacked, manifestName);
  }
  if (payload.empty()) {
    discardBelow(dataDir_, unpacked);
    return fail("Application manifest is missing");
  }
  AppInstallMetadata manifest;
  try {
    const nlohmann::json parsed = parseManifestFile(payload / manifestName);
    const bool read = manifestName == kPlatformManifestName ? parsePlatformManifest(parsed, &manifest, &error)
                                                            : parseLegacyAdapterManifest(parsed, &manifest);
    if (!read) {
      discardBelow(dataDir_, unpacked);
      return fail(error);
    }
  } catch (const std::exception&) {
    discardBelow(dataDir_, unpacked);
    return fail("Application manifest is invalid");
  }
  if (!matchesDeclaration(manifest, transfer.metadata)) {
    discardBelow(dataDir_, unpacked);
    return fail("Application manifest does not match the catalog");
  }
  (void)fault("unpacked");
  if (stop.stop_requested()) return cutShort();
  std::lock_guard<std::mutex> lock(packagesMutex_);
  const auto target = resolveInstallTarget(manifest, &error);
  if (!target) {
    discardBelow(dataDir_, unpacked);
    return fail(error);
  }
  // The target's text stays inside; a link on the way would carry the install out of the
  // data folder. Checked before anything is made there and again once it is; what is made, and
  // the moves later, go through descriptors that follow no link, so one swapped in after the
  // check makes them fail.
  const char* linked = "Install path passes through a link; nothing was installed";
  const pf::StrictTree tree(dataDir_);
  const std::string targetPath = belowData(dataDir_, *target);
  auto linkOnTheWay = [&] {
    const pf::FileStatus status = tree.linkStatus(targetPath);
    return status.kind == pf::FileKind::SYMLINK || status.error == ELOOP;
  };
  if (targetPath.empty() || targetPath.find('/') == std::string::npos || linkOnTheWay()) {
    discardBelow(dataDir_, unpacked);
    return fail(linked);
  }
  if (!ownFolders(tree, targetPath.substr(0, targetPath.rfind('/')), false, true, &err)) {
    discardBelow(dataDir_, unpacked);
    return fail(err == ELOOP ? linked : "Unable to create application directory");
  }
  if (linkOnTheWay()) {
    discardBelow(dataDir_, unpacked);
    return fail(linked);
  }
  // The target and its kept version may lie where a host keeps its own data: only a folder that
  // holds this very package is moved aside or replaced.
  for (const fs::path& folder : {*target, sibling(*target, ".previous")}) {
    if (!pathPresent(folder)) continue;
    const auto held = readInstalled(folder);
    if (!held || held->appId != manifest.appId) {
      discardBelow(dataDir_, unpacked);
      return fail("Install folder " + folder.filename().string() + " holds other data than " + manifest.appId +
                  "; nothing was moved");
    }
  }
  // One id names one package, whatever its kind: a second one under it would leave every
  // lifecycle method to guess which is meant.
  for (const InstalledPackage& other : listLocked()) {
    if (other.appId != manifest.appId || other.directory.lexically_normal() == target->lexically_normal()) continue;
    discardBelow(dataDir_, unpacked);
    return fail("Application id " + manifest.appId + " is already used by another installed package (" +
                toString(other.kind) + "); nothing was installed");
  }
  // The last moment to hear the stop: past it, the swap is a few renames and is finished.
  if (stop.stop_requested()) return cutShort();
  if (beforeActivate) beforeActivate(manifest);
  const bool activated = activate(payload, *target, &error);
  discardBelow(dataDir_, unpacked);
  if (!activated) return fail(error);
  return AppInstallResult{true, "", manifest};
}

// Puts the payload at the target. Whatever happens, the target holds a whole version: the new
// one, or the one that was there. The version replaced goes to <target>.previous, and the one
// kept there before is let go only once the new version is in place.
bool AppInstaller::activate(const fs::path& payload, const fs::path& target, std::string* error) {
  const pf::StrictTree tree(dataDir_);
  const std::string from = belowData(dataDir_, payload);
  const std::string to = belowData(dataDir_, target);
  const std::string previous = belowData(dataDir_, sibling(target, ".previous"));
  const std::string spare = belowData(dataDir_, sibling(payload, ".swap"));
  auto failed = [error] {
    *error = "Unable to activate application package";
    return false;
  };
  if (from.empty() || to.empty() || previous.empty() || spare.empty()) return failed();
  int err = 0;
  if (tree.linkStatus(to).missing()) {
    if (fault("activate") || !tree.rename(from, to, true, &err)) return failed();
    discardBelow(dataDir_, sibling(target, ".previous"));
    return true;
  }
  if (fault("activate") || !tree.exchange(from, to, spare, &err)) return failed();
  // The payload's path now holds the version that was installed.
  bool kept = false;
  if (!fault("keep-previous"))
    kept = tree.linkStatus(previous).missing() ? tree.rename(from, previous, true, &err)
                                               : tree.exchange(from, previous, spare, &err);
  if (!kept) {
    // The old version cannot be kept for a rollback: put it back rather than lose it.
    (void)tree.exchange(from, to, spare, &err);
    return failed();
  }
  return true;
}

std::optional<fs::path> AppInstaller::resolveInstallTarget(const AppInstallMetadata& m, std::string* error) const {
  const fs::path appsDir = dataDir_ / "apps";
  const bool hosted = m.kind == AppPackageKind::CAPABILITY_PACK && m.execution == "hosted";
  if (!validAppFolderName(m.appId)) {
    *error = "Invalid application package metadata";
    return std::nullopt;
  }
  if (m.kind == AppPackageKind::PROCESS_APP || (m.kind == AppPackageKind::CAPABILITY_PACK && !hosted))
    return appsDir / m.appId;
  if (m.kind == AppPackageKind::GAME_ADAPTER) return appsDir / ".data" / kGameHostId / "adapters" / m.appId;
  if (!validAppFolderName(m.hostId)) {
    *error = "Extension does not name a host application";
    return std::nullopt;
  }
  const fs::path hostManifest = appsDir / m.hostId / kPlatformManifestName;
  std::error_code ec;
  if (!fs::is_regular_file(hostManifest, ec)) {
    *error = "Host application " + m.hostId + " is not installed";
    return std::nullopt;
  }
  std::string installPath;
  try {
    const nlohmann::json manifest = parseManifestFile(hostManifest);
    if (!manifest.is_object()) throw std::runtime_error("not an object");
    bool found = false;
    forEachExtensionPoint(manifest, [&](const nlohmann::json& point) {
      if (found) return;
      auto idIt = point.find("id");
      if (idIt == point.end() || idIt->get<std::string>() != m.extensionPoint) return;
      found = true;
      installPath = point.value("installPath", std::string());
    });
  } catch (const std::exception&) {
    *error = "Host application manifest is invalid";
    return std::nullopt;
  }
  if (installPath.empty()) {
    *error = "Host application does not declare extension point " + m.extensionPoint;
    return std::nullopt;
  }
  const char* unsafe = "Host application declares an unsafe extension install path";
  if (!validRelativeInstallPath(installPath)) {
    *error = unsafe;
    return std::nullopt;
  }
  const fs::path root = appsDir / ".data" / m.hostId;
  const std::string placeholder = "{extensionId}";
  std::string rendered;
  std::size_t from = 0;
  for (std::size_t at; (at = installPath.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
    rendered += installPath.substr(from, at - from) + m.appId;
  rendered += installPath.substr(from);
  const fs::path candidate = (root / rendered).lexically_normal();
  if (!containedBy(candidate, root)) {
    *error = unsafe;
    return std::nullopt;
  }
  return candidate;
}

// ---------------------------------------------------------------------------------------------
// Installed packages

bool AppInstaller::isDisabled(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder / kDisabledMarker, ec);
  return !ec && fs::exists(status);
}

std::optional<InstalledPackage> AppInstaller::readInstalled(const fs::path& folder) const {
  InstalledPackage out;
  try {
    std::error_code ec;
    const fs::path platform = folder / kPlatformManifestName;
    const fs::path legacy = folder / kLegacyManifestName;
    AppInstallMetadata m;
    nlohmann::json manifest;
    if (fs::is_regular_file(platform, ec)) {
      manifest = parseManifestFile(platform);
      std::string ignored;
      if (!parsePlatformManifest(manifest, &m, &ignored)) return std::nullopt;
    } else if (fs::is_regular_file(legacy, ec)) {
      manifest = parseManifestFile(legacy);
      parseLegacyAdapterManifest(manifest, &m);
    } else {
      return std::nullopt;
    }
    out.displayName = manifest.value("displayName", m.appId);
    out.appId = std::move(m.appId);
    out.version = std::move(m.version);
    out.kind = m.kind;
    out.serial = std::move(m.serial);
    out.execution = std::move(m.execution);
    out.hostId = std::move(m.hostId);
    out.extensionPoint = std::move(m.extensionPoint);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!validIdentifier(out.appId)) return std::nullopt;
  out.disabled = isDisabled(folder);
  out.directory = folder;
  const fs::path previous = sibling(folder, ".previous");
  std::error_code ec;
  if (fs::is_directory(previous, ec)) {
    if (auto kept = readInstalled(previous)) out.previousVersion = kept->version;
  }
  return out;
}

void AppInstaller::collectExtensions(const InstalledPackage& host, std::vector<InstalledPackage>* out) const {
  const fs::path root = dataDir_ / "apps" / ".data" / host.appId;
  std::error_code ec;
  if (!validAppFolderName(host.appId) || !fs::is_directory(root, ec)) return;
  std::set<fs::path> folders;
  try {
    const nlohmann::json manifest = parseManifestFile(host.directory / kPlatformManifestName);
    if (!manifest.is_object()) throw std::runtime_error("not an object");
    forEachExtensionPoint(manifest, [&](const nlohmann::json& point) {
      const std::string installPath = point.value("installPath", std::string());
      if (!validRelativeInstallPath(installPath)) return;
      std::string prefix = installPath.substr(0, installPath.find("{extensionId}"));
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      const fs::path candidate = (prefix.empty() ? root : root / prefix).lexically_normal();
      if (containedBy(candidate, root) || candidate == root.lexically_normal()) folders.insert(candidate);
    });
  } catch (const std::exception&) {
  }
  if (host.appId == kGameHostId) folders.insert((root / "adapters").lexically_normal());
  for (const auto& folder : folders) {
    for (const auto& entry : subfolders(folder)) {
      if (isSideFolder(entry.path().filename().string())) continue;
      if (auto record = readInstalled(entry.path())) {
        record->hostId = host.appId;
        out->push_back(std::move(*record));
      }
    }
  }
}

std::vector<InstalledPackage> AppInstaller::listLocked() const {
  std::vector<InstalledPackage> out;
  std::vector<fs::path> folders;
  // Unreadable lists nothing here: those who show or change the list ask appsUnreadable() first.
  for (fs::path& folder : listAppFolders(dataDir_ / "apps", false).folders) {
    const std::string name = folder.filename().string();
    if (name == ".data" || isSideFolder(name)) continue;
    folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    if (auto record = readInstalled(folder)) {
      // The package before its extensions: of packages left sharing an id from before ids were
      // kept apart, a lookup finds the one its folder names.
      const InstalledPackage host = *record;
      out.push_back(std::move(*record));
      collectExtensions(host, &out);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const InstalledPackage& a, const InstalledPackage& b) { return a.appId < b.appId; });
  return out;
}

std::string AppInstaller::appsUnreadable() const {
  const fs::path apps = dataDir_ / "apps";
  const AppFolders listed = listAppFolders(apps);
  if (listed.status != StateFileStatus::Unreadable) return {};
  return appsUnreadableText(apps, listed.detail) + "；在能读取之前不能列出或安装应用，请检查其权限后重试。";
}

std::vector<InstalledPackage> AppInstaller::installedPackages() const {
  std::lock_guard<std::mutex> lock(packagesMutex_);
  return listLocked();
}

std::optional<InstalledPackage> AppInstaller::installedPackage(const std::string& appId) const {
  std::lock_guard<std::mutex> lock(packagesMutex_);
  for (auto& record : listLocked())
    if (record.appId == appId) return std::move(record);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

namespace {

std::optional<InstalledPackage> findPackage(std::vector<InstalledPackage> list, const std::string& appId) {
  for (auto& record : list)
    if (record.appId == appId) return std::move(record);
  return std::nullopt;
}

}  // namespace

AppLifecycleResult AppInstaller::rollback(const std::string& appId) {
  if (!validAppFolderName(appId)) return {false, "Invalid application id", ""};
  std::lock_guard<std::mutex> lock(packagesMutex_);
  const auto package = findPackage(listLocked(), appId);
  if (!package) return {false, "Application is not installed", ""};
  if (package->previousVersion.empty()) return {false, "没有可回滚的上一版本", package->version};
  const fs::path folder = package->directory;
  const fs::path spare = sibling(folder, ".rollback-tmp");
  discardBelow(dataDir_, spare);
  // One exchange: the current version is never without a place, whatever fails.
  const pf::StrictTree tree(dataDir_);
  const std::string current = belowData(dataDir_, folder);
  const std::string previous = belowData(dataDir_, sibling(folder, ".previous"));
  int err = 0;
  if (fault("rollback") || current.empty() || previous.empty() ||
      !tree.exchange(current, previous, belowData(dataDir_, spare), &err))
    return {false, "应用正忙，无法回滚；请稍后重试", package->version};
  const auto now = findPackage(listLocked(), appId);
  return {true, "", now ? now->version : package->previousVersion};
}

AppLifecycleResult AppInstaller::setEnabled(const std::string& appId, bool enabled) {
  if (!validAppFolderName(appId)) return {false, "Invalid application id", ""};
  std::lock_guard<std::mutex> lock(packagesMutex_);
  const auto package = findPackage(listLocked(), appId);
  if (!package) return {false, "Application is not installed", ""};
  const pf::StrictTree tree(dataDir_);
  const std::string marker = belowData(dataDir_, package->directory / kDisabledMarker);
  if (enabled) {
    if (!marker.empty()) tree.removeFile(marker, nullptr);
    if (marker.empty() || !tree.linkStatus(marker).missing()) return {false, "无法移除禁用标记", package->version};
    return {true, "", package->version};
  }
  if (!marker.empty() && tree.linkStatus(marker).missing()) tree.createFile(marker, "disabled\n", 0600, nullptr, nullptr);
  if (marker.empty() || !tree.linkStatus(marker).exists()) return {false, "无法写入禁用标记", package->version};
  return {true, "", package->version};
}

AppLifecycleResult AppInstaller::uninstall(const std::string& appId) {
  if (!validAppFolderName(appId)) return {false, "Invalid application id", ""};
  std::lock_guard<std::mutex> lock(packagesMutex_);
  const auto package = findPackage(listLocked(), appId);
  if (!package) return {false, "Application is not installed", ""};
  std::vector<InstalledPackage> dependents;
  collectExtensions(*package, &dependents);
  if (!dependents.empty()) {
    std::string ids;
    for (const auto& d : dependents) ids += (ids.empty() ? "" : ", ") + d.appId;
    return {false, "先卸载依赖它的扩展：" + ids, package->version};
  }
  discardBelow(dataDir_, sibling(package->directory, ".previous"));
  if (!discardBelow(dataDir_, package->directory))
    return {false, "无法删除应用目录；请先停止它正在进行的会话后重试", package->version};
  return {true, "", ""};
}

}  // namespace qm
