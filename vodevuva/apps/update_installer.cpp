#include "apps/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/archive_inspection.h"
#include "apps/quiet_remove.h"
#include "foundation/httpclient.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "platform/zip_archive.h"

namespace qm {

namespace fs = std::filesystem;
using apps::removeFileQuietly;
using apps::removeTreeQuietly;

namespace {

constexpr const char* kBackupDir = ".previous";
// Present in the backup folder while an apply replaces files; left behind only when the helper
// died on the way.
constexpr const char* kApplyMarker = ".apply-incomplete";
constexpr const char* kApplyLog = "update-apply.log";
constexpr const char* kTempSuffix = ".update-new";
// How long the release's supervisor has to answer its probe, and how long the started helper
// must keep running (waiting for this core) to count as started.
constexpr std::chrono::milliseconds kSupervisorProbeMs{10000};
constexpr std::chrono::milliseconds kHelperStartWindow{3000};

// A download's whole time: a slow line gets long enough, a server that trickles not for ever.
std::chrono::milliseconds downloadTimeLimit(std::int64_t bytes) {
  constexpr std::int64_t kSlowestBytesPerSecond = 64 * 1024;
  return std::chrono::milliseconds(120000) + std::chrono::seconds(bytes / kSlowestBytesPerSecond);
}

bool hasAll(const fs::path& dir) {
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / name, ec)) return false;
  }
  return true;
}

// The names of a folder's regular files, sorted so every run takes them in one order; false
// when the folder cannot be read.
bool regularFiles(const fs::path& dir, std::vector<std::string>* names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code typeError;
    const auto status = it->symlink_status(typeError);
    if (typeError) return false;
    if (fs::is_regular_file(status)) names->push_back(it->path().filename().string());
  }
  if (ec) return false;
  std::sort(names->begin(), names->end());
  return true;
}

class ApplyLog {
 public:
  explicit ApplyLog(const fs::path& file) : out_(std::fopen(file.c_str(), "ab")) {}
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

// A process that has exited but not been reaped by its parent holds no file any more.
bool processAlive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::string stat = pf::readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Moves every backed-up file back over its replacement; false when one could not be.
bool restoreFromBackup(const fs::path& installDir, ApplyLog& log) {
  const fs::path backup = installDir / kBackupDir;
  std::vector<std::string> names;
  regularFiles(backup, &names);
  bool allBack = true;
  for (const auto& name : names) {
    if (name == kApplyMarker) continue;
    std::error_code ec;
    // A rename over the new file: the name never goes missing.
    fs::rename(backup / name, installDir / name, ec);
    if (ec) {
      log.line("rollback failed for " + name + ": " + ec.message());
      allBack = false;
    }
  }
  return allBack;
}

// The ".<name>.update-new" files an apply copies before renaming each over its program.
void removeUnfinishedCopies(const fs::path& installDir) {
  std::vector<std::string> names;
  regularFiles(installDir, &names);
  const std::string tail = kTempSuffix;
  for (const auto& name : names)
    if (name.size() > tail.size() + 1 && name[0] == '.' &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      removeFileQuietly(installDir / name);
}

// The unpack folder the core staged the release in (the staged folder, or the folder it lies
// in), once the apply is over: a release unpacks to gigabytes. Only a folder of that shape below
// an "updates" folder is taken away.
void removeStaging(const fs::path& stagedDir, ApplyLog& log) {
  const fs::path staged = stagedDir.lexically_normal();
  for (const fs::path& candidate : {staged, staged.parent_path()}) {
    const std::string name = candidate.filename().string();
    if (name.rfind("unpack-", 0) != 0 || candidate.parent_path().filename() != "updates") continue;
    removeTreeQuietly(candidate);
    log.line("removed the staged release " + candidate.string());
    return;
  }
}


std::string secondsText(std::chrono::milliseconds ms) { return std::to_string((ms.count() + 999) / 1000) + " s"; }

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

// A core that holds the data folder without serving is asked to end, then made to.
void endHolder(const fs::path& lockFile, const ApplyOptions& options, ApplyLog& log) {
  const std::int64_t holder = detail::flockHolder(lockFile);
  if (holder <= 0) return;
  auto released = [&] { return detail::flockHolder(lockFile) == 0; };
  ::kill(static_cast<pid_t>(holder), SIGTERM);
  if (waitUntil(released, std::chrono::milliseconds(10000), options.pollEvery)) {
    log.line("ended the core " + std::to_string(holder) + " that held the data folder");
    return;
  }
  ::kill(static_cast<pid_t>(holder), SIGKILL);
  waitUntil(released, std::chrono::milliseconds(10000), options.pollEvery);
  log.line("killed the core " + std::to_string(holder) + " that held the data folder");
}

// Starts `target` and, where a data folder is known, waits until a core holds it and answers
// "status". True when it serves (its version in *version); else *why says what went wrong.
bool startAndProve(const std::string& target, const ApplyOptions& options, ApplyLog& log, std::string* version,
                   std::string* why) {
  std::vector<std::string> argv{target};
  argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
  // Which program, never its arguments: they may carry the executor's token.
  const std::string which = fs::path(target).filename() == "qm-vodevuva"
                                ? " (the core, headless, with " + std::to_string(options.relaunchArgs.size()) + " arguments)"
                                : " (the tray program)";
  int status = -1;
  const int err = pf::spawnDetachedWait(argv, static_cast<int>(options.startWindow.count()), &status);
  if (err != 0) {
    log.line("relaunch failed for " + target + which + ": " + std::generic_category().message(err));
    *why = "it could not be started: " + std::generic_category().message(err);
    return false;
  }
  log.line("relaunched " + target + which);
  if (status >= 0) {
    *why = "it exited with status " + std::to_string(status) + " at its start";
    return false;
  }
  if (options.dataDir.empty() || !options.answersStatus) return true;
  const fs::path lockFile = options.dataDir / kDataFolderLock;
  std::int64_t seenHolder = 0;
  std::string lastWhy = "it never held its data folder";
  const bool served = waitUntil(
      [&] {
        const std::int64_t holder = detail::flockHolder(lockFile);
        if (holder == 0) {
          // It held the folder and let go: it has ended.
          if (seenHolder != 0) return true;
          return false;
        }
        seenHolder = holder;
        return options.answersStatus(version, &lastWhy);
      },
      options.serveLimit, options.pollEvery);
  if (served && detail::flockHolder(lockFile) != 0) return true;
  *why = served ? "it let go of its data folder before it answered status"
                : "it did not hold its data folder and answer status within " + secondsText(options.serveLimit) + " (" +
                      lastWhy + ")";
  return false;
}

}  // namespace

namespace detail {

bool safeReleaseVersion(const std::string& version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  });
}

std::int64_t flockHolder(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) {
      const long long holder = std::atoll(pid.c_str());
      // A holder in another pid namespace shows as -1: held all the same.
      return holder == 0 ? -1 : holder;
    }
  }
  return 0;
}

fs::path locateUpdatePayload(const fs::path& root) {
  if (hasAll(root)) return root;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (fs::is_directory(it->symlink_status(typeError)) && !typeError) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs)
    if (hasAll(dir)) return dir;
  return {};
}

}  // namespace detail

UpdateInstaller::UpdateInstaller(fs::path dataDir, fs::path installDir)
    : dataDir_(std::move(dataDir)), installDir_(std::move(installDir)), stagingRoot_(dataDir_ / "updates") {}

fs::path UpdateInstaller::executableDirectory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path();
}

// The supervisor lies beside the core: every command and plug-in the core runs is started under it.
std::vector<std::string> UpdateInstaller::requiredFiles() {
  return {"qm-vodevuva", "qm-executor-ui", "qm-browser-host", "qm-plugin-supervisor"};
}

UpdateStageResult UpdateInstaller::stage(const UpdateInfo& release, std::stop_token cancel) const {
  UpdateStageResult result;
  auto fail = [&result](std::string message) {
    result.error = std::move(message);
    return result;
  };
  if (!release.available || release.downloadUrl.empty()) return fail("没有可用的更新下载地址");
  if (release.sha256.empty()) return fail("发布清单缺少 sha256，拒绝安装");
  // The version names files below the staging root, so it may not name anything else.
  if (!detail::safeReleaseVersion(release.latestVersion)) return fail("发布清单的版本号无效，拒绝安装");
  detail::UrlParts parts;
  if (!detail::splitHttpUrl(release.downloadUrl, 4095, &parts) || !parts.secure || parts.host.empty())
    return fail("更新下载地址必须使用 https，拒绝安装");
  // An announced size is checked before a byte is fetched, not believed.
  if (release.downloadSize > kMaxUpdateDownloadBytes)
    return fail("发布清单声明的大小超过 " + std::to_string(kMaxUpdateDownloadBytes) + " 字节，拒绝安装");

  std::error_code ec;
  fs::create_directories(stagingRoot_, ec);
  const fs::path download = stagingRoot_ / ("download-" + release.latestVersion + ".tmp");
  removeFileQuietly(download);
  removeEarlierStagings(release.latestVersion);

  // Written to its staging file as it arrives and hashed on the way: a release is never held
  // whole in memory.
  const bool announced = release.downloadSize > 0;
  const int fd = ::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("写入下载文件失败");
  Sha256 hasher;
  std::int64_t size = 0;
  bool writeFailed = false;
  HttpClient client(300000, std::move(cancel));
  client.setTotalTimeout(downloadTimeLimit(announced ? release.downloadSize : kMaxUpdateDownloadBytes));
  // The body is held to the size the release announces while it arrives; an unannounced one
  // to the largest release this program would take.
  client.limitBody(announced ? release.downloadSize : kMaxUpdateDownloadBytes);
  client.streamBodyTo([&](const char* data, std::size_t n) {
    hasher.update(data, n);
    size += static_cast<std::int64_t>(n);
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return !(writeFailed = true);
      done += static_cast<std::size_t>(w);
    }
    return true;
  });
  const HttpResponse r = client.get(release.downloadUrl);
  const bool synced = !writeFailed && ::fsync(fd) == 0;
  ::close(fd);
  auto failDownload = [&](std::string message) {
    removeFileQuietly(download);
    return fail(std::move(message));
  };
  if (r.error == kHttpResponseTooLarge) {
    if (!announced) return failDownload("下载内容超过 " + std::to_string(kMaxUpdateDownloadBytes) + " 字节，已放弃");
    const std::string limit = std::to_string(release.downloadSize);
    return failDownload("下载长度与清单不符（期望 " + limit + "，实际超过 " + limit + "）");
  }
  if (writeFailed || r.error == kHttpBodyNotKept) return failDownload("写入下载文件失败");
  if (!r.error.empty()) return failDownload("下载失败：" + r.error);
  if (r.status < 200 || r.status > 299) return failDownload("下载失败：HTTP " + std::to_string(r.status));
  if (release.downloadSize > 0 && release.downloadSize != size)
    return failDownload("下载长度与清单不符（期望 " + std::to_string(release.downloadSize) + "，实际 " +
                        std::to_string(size) + "）");
  // Hex digits name the same digest in either case.
  if (hasher.finishHex() != lowerAscii(release.sha256)) return failDownload("校验和不匹配，已丢弃下载内容");
  if (!synced) return failDownload("写入下载文件失败");

  const fs::path unpacked = stagingRoot_ / ("unpack-" + release.latestVersion);
  removeTreeQuietly(unpacked);
  fs::create_directories(unpacked, ec);
  // The same checks as an app package: names, count, types and the unpacked size.
  std::string why;
  if (!apps::safeArchiveEntries(download, &why) ||
      !pf::extractZip(download, unpacked, apps::normalizeArchiveName, pf::ZipExtractLimits{}, &why)) {
    removeFileQuietly(download);
    return fail("解压失败：" + why);
  }
  removeFileQuietly(download);

  const fs::path payload = detail::locateUpdatePayload(unpacked);
  if (payload.empty()) {
    removeTreeQuietly(unpacked);
    return fail("更新包内容不完整，缺少可执行文件");
  }
  result.ok = true;
  result.stagedDir = payload;
  return result;
}

// Only the staging now under way is kept: the folders and downloads of earlier versions, failed
// or applied long ago, would otherwise pile up release after release.
void UpdateInstaller::removeEarlierStagings(const std::string& version) const {
  std::error_code ec;
  std::vector<fs::path> earlier;
  for (fs::directory_iterator it(stagingRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool unpack = name.rfind("unpack-", 0) == 0 && name != "unpack-" + version;
    const bool download = name.rfind("download-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (unpack || download) earlier.push_back(it->path());
  }
  for (const auto& path : earlier) removeTreeQuietly(path);
}

bool UpdateInstaller::applyStaged(const fs::path& stagedDir, std::string* error, const UpdateRelaunch& relaunch) const {
  std::error_code ec;
  if (!fs::is_directory(stagedDir, ec)) {
    *error = "暂存目录不存在";
    return false;
  }
  const fs::path helper = stagedDir / "qm-vodevuva";
  if (!fs::is_regular_file(helper, ec)) {
    *error = "暂存包内缺少 helper 可执行文件";
    return false;
  }
  // Every command and plug-in runs under the release's supervisor: one that cannot run here
  // is found out now, while this core still serves, not by every command after the restart.
  int status = -1;
  int err = pf::spawnDetachedWait({(stagedDir / "qm-plugin-supervisor").string(), "--probe"},
                                  static_cast<int>(kSupervisorProbeMs.count()), &status);
  if (err != 0 || status != 0) {
    *error = "更新包中的 qm-plugin-supervisor 无法运行（" +
             (err != 0 ? std::generic_category().message(err) : "退出码 " + std::to_string(status)) + "），未安装";
    return false;
  }
  const fs::path target = installDir_ / (relaunch.headlessCore ? "qm-vodevuva" : "qm-executor-ui");
  std::vector<std::string> argv{helper.string(), "--apply-update", stagedDir.string(), installDir_.string(),
                                target.string(), std::to_string(::getpid())};
  if (relaunch.headlessCore) argv.insert(argv.end(), relaunch.coreArguments.begin(), relaunch.coreArguments.end());
  // The helper waits for this core to end: one that ends first cannot install, and this core
  // goes on serving.
  err = pf::spawnDetachedWait(argv, static_cast<int>(kHelperStartWindow.count()), &status);
  if (err != 0) {
    *error = "无法启动更新程序：" + std::generic_category().message(err);
    return false;
  }
  if (status >= 0) {
    *error = "更新程序启动后即退出（退出码 " + std::to_string(status) + "），未安装";
    return false;
  }
  return true;
}

namespace {

// Whether a running program was started from inside `folder` (an apply helper runs from the
// release it installs).
bool runsFrom(const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code readError;
    const std::string exe = fs::read_symlink(it->path() / "exe", readError).string();
    if (!readError && exe.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

int UpdateInstaller::removeLeftovers(const fs::path& dataDir) {
  const fs::path root = dataDir / "updates";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec || !fs::exists(status)) return 0;
  if (!fs::is_directory(status)) {
    removeFileQuietly(root);  // a link or a file where our folder belongs
    return 1;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  int removed = 0;
  for (const auto& entry : entries) {
    std::error_code typeError;
    const fs::file_status kind = fs::symlink_status(entry, typeError);
    if (typeError) continue;
    if (fs::is_directory(kind) && entry.filename().string().rfind("unpack-", 0) == 0 && runsFrom(entry)) continue;
    // remove_all takes a link away without entering what it names.
    removeTreeQuietly(entry);
    ++removed;
  }
  return removed;
}

bool UpdateInstaller::repairInterruptedApply(const fs::path& installDir) {
  bool present = false;
  const std::string owner = trimCopy(pf::readTextFile(installDir / kBackupDir / kApplyMarker, &present));
  // An apply still under way is not interrupted.
  if (present && !owner.empty() && owner != std::to_string(::getpid()) && processAlive(std::atoll(owner.c_str())))
    return false;
  // No apply runs now (none writes a new copy before its marker): a copy left half made by a
  // killed one is only in the way.
  removeUnfinishedCopies(installDir);
  if (!present) return false;
  ApplyLog log(installDir / kApplyLog);
  log.line("--- repairing an interrupted apply");
  if (restoreFromBackup(installDir, log)) {
    removeFileQuietly(installDir / kBackupDir / kApplyMarker);
    log.line("--- repair ok (install back on the previous version)");
  } else {
    log.line("--- repair FAILED");
  }
  return true;
}

int UpdateInstaller::runApply(const fs::path& stagedDir, const fs::path& installDir, const std::string& relaunchTarget,
                              std::int64_t waitPid, const ApplyOptions& options) {
  ApplyLog log(installDir / kApplyLog);
  log.line("--- apply start: staged=" + stagedDir.string() + " install=" + installDir.string());
  repairInterruptedApply(installDir);

  // The old core lets go of its data folder only as it ends: the new one could not take it
  // before. Waited for as long as its stop takes, within a bound; a core of ours that will not
  // stop is ended, one we do not know is left alone with the install unchanged.
  const fs::path lockFile = options.dataDir.empty() ? fs::path() : options.dataDir / kDataFolderLock;
  auto oldCoreGone = [&] { return !processAlive(waitPid) && (lockFile.empty() || detail::flockHolder(lockFile) == 0); };
  if (!oldCoreGone()) {
    log.line("waiting for the previous core to exit and let go of its data folder");
    if (!waitUntil(oldCoreGone, options.waitForExit, options.pollEvery)) {
      const std::int64_t holder = lockFile.empty() ? 0 : detail::flockHolder(lockFile);
      if (processAlive(waitPid) && (holder == 0 || holder == waitPid)) {
        ::kill(static_cast<pid_t>(waitPid), SIGKILL);
        log.line("the previous core did not stop within " + secondsText(options.waitForExit) + ": ended it");
        waitUntil(oldCoreGone, std::chrono::milliseconds(10000), options.pollEvery);
      }
      if (!oldCoreGone()) {
        log.line("another core (" + std::to_string(detail::flockHolder(lockFile)) + ") holds " +
                 options.dataDir.string() + ": nothing replaced");
        log.line("--- apply FAILED (install left on the previous version)");
        removeStaging(stagedDir, log);
        return 1;
      }
    }
  }

  const fs::path backup = installDir / kBackupDir;
  removeTreeQuietly(backup);
  std::error_code ec;
  fs::create_directories(backup, ec);
  std::string ignored;
  pf::writeFileAtomic(backup / kApplyMarker, std::to_string(::getpid()), 0600, &ignored);

  // Only the programs of a release are installed: anything else the archive holds would stay in
  // the program folder for good, as no repair knows of it.
  bool failed = false;
  std::vector<std::string> names;
  for (const auto& name : requiredFiles()) {
    std::error_code typeError;
    if (fs::is_regular_file(stagedDir / name, typeError)) {
      names.push_back(name);
    } else {
      log.line("the staged folder lacks " + name);
      failed = true;
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (failed) break;
    const fs::path target = installDir / name;
    const fs::path fresh = installDir / ("." + name + kTempSuffix);
    removeFileQuietly(fresh);
    struct stat old {};
    const bool hadOld = ::lstat(target.c_str(), &old) == 0;
    // The old file stays under its name until the new one replaces it in one rename; the
    // backup is a second link to it.
    if (hadOld) {
      if (::link(target.c_str(), (backup / name).c_str()) != 0) {
        log.line("could not move the old " + name + " aside: " + std::generic_category().message(errno));
        failed = true;
        break;
      }
    }
    fs::copy_file(stagedDir / name, fresh, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      const fs::perms mode = hadOld ? static_cast<fs::perms>(old.st_mode & 07777) : fs::status(stagedDir / name, ec).permissions();
      if (!ec) fs::permissions(fresh, mode, ec);
    }
    if (!ec) fs::rename(fresh, target, ec);
    if (ec) {
      log.line("copy failed for " + name + ": " + ec.message());
      removeFileQuietly(fresh);
      failed = true;
      break;
    }
    log.line("installed " + name);
  }

  int result = 0;
  if (!failed) {
    log.line("--- apply ok");
  } else {
    log.line("rolling back");
    restoreFromBackup(installDir, log);
    log.line("--- apply FAILED (install left on the previous version)");
    result = 1;
  }
  removeFileQuietly(backup / kApplyMarker);
  removeStaging(stagedDir, log);
  if (relaunchTarget.empty()) return result;

  std::string version, why;
  if (startAndProve(relaunchTarget, options, log, &version, &why)) {
    if (!version.empty()) log.line("--- " + std::string(failed ? "the previous" : "the new") + " core serves (version " + version + ")");
    return result;
  }
  log.line(std::string(failed ? "the previous" : "the new") + " version does not serve: " + why);
  if (failed) return result;
  // The release installed but does not run here: the previous programs go back and start.
  if (!lockFile.empty()) endHolder(lockFile, options, log);
  log.line("rolling back");
  if (!restoreFromBackup(installDir, log)) {
    log.line("--- rollback FAILED");
    return 1;
  }
  log.line("--- rolled back to the previous version");
  const bool headless = fs::path(relaunchTarget).filename() == "qm-vodevuva";
  // The tray program that was started stays and starts the core again, now the previous one.
  if (!headless) return 1;
  version.clear();
  if (startAndProve(relaunchTarget, options, log, &version, &why))
    log.line("--- the previous core serves again" + (version.empty() ? std::string() : " (version " + version + ")"));
  else
    log.line("--- the previous version does not serve either: " + why);
  return 1;
}

}  // namespace qm
