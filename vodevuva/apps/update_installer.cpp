#include "apps/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

namespace detail {

bool safeReleaseVersion(const std::string& version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  });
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
  const fs::path target = installDir_ / (relaunch.headlessCore ? "qm-vodevuva" : "qm-executor-ui");
  std::vector<std::string> argv{helper.string(), "--apply-update", stagedDir.string(), installDir_.string(),
                                target.string(), std::to_string(::getpid())};
  if (relaunch.headlessCore) argv.insert(argv.end(), relaunch.coreArguments.begin(), relaunch.coreArguments.end());
  const int err = pf::spawnDetached(argv);
  if (err != 0) {
    *error = "无法启动更新程序：" + std::generic_category().message(err);
    return false;
  }
  return true;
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

  // The old core holds its files open until it exits: wait for it, but not for ever.
  if (processAlive(waitPid)) {
    log.line("waiting for the previous install to release its files");
    const auto deadline = std::chrono::steady_clock::now() + options.waitForExit;
    while (processAlive(waitPid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(options.pollEvery);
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

  if (!relaunchTarget.empty()) {
    std::vector<std::string> argv{relaunchTarget};
    argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
    // Which program, never its arguments: they may carry the executor's token.
    const std::string which = fs::path(relaunchTarget).filename() == "qm-vodevuva"
                                  ? " (the core, headless, with " + std::to_string(options.relaunchArgs.size()) + " arguments)"
                                  : " (the tray program)";
    const int err = pf::spawnDetached(argv);
    if (err == 0)
      log.line("relaunched " + relaunchTarget + which);
    else
      log.line("relaunch failed for " + relaunchTarget + which + ": " + std::generic_category().message(err));
  }
  return result;
}

}  // namespace qm
