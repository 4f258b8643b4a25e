#include "apps/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "apps/archive_inspection.h"
#include "apps/quiet_remove.h"
#include "apps/update_hand_over.h"
#include "apps/update_processes.h"
#include "foundation/httpclient.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/fd_io.h"
#include "platform/own_folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/strict_tree.h"
#include "platform/zip_archive.h"

namespace qm {

namespace fs = std::filesystem;
using apps::removeFileQuietly;

namespace {

// How long the started guard (with the helper below it, waiting for this core) must keep running
// to count as started.
constexpr std::chrono::milliseconds kHelperStartWindow{5000};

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

// The data folder's "updates", held open: what staging makes and removes is reached below this
// descriptor, so a link put in place of the folder, or of anything in it, is removed, never
// followed.
class StagingFolder {
 public:
  StagingFolder(const fs::path& dataDir, std::string* why) {
    (void)pf::makePrivateDirectories(dataDir);
    pf::fdio::UniqueFd data(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (data.get() < 0) {
      *why = dataDir.string() + ": " + std::strerror(errno);
      return;
    }
    for (int attempt = 0; attempt < 2 && fd_.get() < 0; ++attempt) {
      if (::mkdirat(data.get(), "updates", 0700) != 0 && errno != EEXIST) break;
      fd_.reset(::openat(data.get(), "updates", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A link or a file where our folder belongs goes.
      if (fd_.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) ::unlinkat(data.get(), "updates", 0);
    }
    if (fd_.get() < 0) {
      *why = (dataDir / "updates").string() + ": " + std::strerror(errno);
      return;
    }
    tree_ = std::make_unique<pf::StrictTree>("/proc/self/fd/" + std::to_string(fd_.get()));
  }
  bool open() const { return tree_ && tree_->isOpen(); }
  int fd() const { return fd_.get(); }
  // A file, a link or a whole folder; nothing is followed. `stopped` ends a folder's removal
  // between two of its entries.
  void remove(const std::string& name, const std::function<bool()>& stopped = {}) const {
    if (!open() || tree_->removeFile(name, nullptr)) return;
    tree_->removeTree(name, stopped);
  }
  // A new folder, opened; -1 when it cannot be made.
  int makeFolder(const std::string& name) const {
    if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0) return -1;
    return ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    if (open()) tree_->listNames("", found);
    return found;
  }
  bool isFolder(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }
  // Only the staging now under way is kept: the folders and downloads of earlier versions,
  // failed or applied long ago, would otherwise pile up release after release.
  void removeAllBut(const std::string& keep) const {
    for (const auto& name : names()) {
      const bool unpack = name.rfind("unpack-", 0) == 0 && name != keep;
      const bool download = name.rfind("download-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
      if (unpack || download) remove(name);
    }
  }

 private:
  pf::fdio::UniqueFd fd_;
  std::unique_ptr<pf::StrictTree> tree_;
};

}  // namespace

namespace hand_over {

// The unpack folder the core staged the release in (the staged folder, or the folder it lies
// in), once the apply is over: a release unpacks to gigabytes. Only a folder of that shape below
// an "updates" folder is taken away.
void removeStaging(const fs::path& stagedDir, ApplyLog* log) {
  const fs::path staged = stagedDir.lexically_normal();
  for (const fs::path& candidate : {staged, staged.parent_path()}) {
    const std::string name = candidate.filename().string();
    if (name.rfind("unpack-", 0) != 0 || candidate.parent_path().filename() != "updates") continue;
    std::string why;
    StagingFolder(candidate.parent_path().parent_path(), &why).remove(name);
    if (log) log->line("removed the staged release " + candidate.string());
    return;
  }
}

}  // namespace hand_over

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
  std::istringstream in(pf::readTextFile("/proc/locks"));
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

  // Everything below the data folder is reached through descriptors: a link made in "updates"
  // (or as it) is removed, never followed.
  std::string why;
  StagingFolder staging(dataDir_, &why);
  if (!staging.open()) return fail("无法写入下载文件：" + why);
  const std::string downloadName = "download-" + release.latestVersion + ".tmp";
  const std::string unpackName = "unpack-" + release.latestVersion;
  staging.remove(downloadName);
  staging.removeAllBut(unpackName);

  // Written to its staging file as it arrives and hashed on the way: a release is never held
  // whole in memory.
  const bool announced = release.downloadSize > 0;
  const int fd = ::openat(staging.fd(), downloadName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("无法写入下载文件");
  pf::fdio::UniqueFd downloadFd(fd);
  Sha256 hasher;
  std::int64_t size = 0;
  bool writeFailed = false;
  HttpClient client(300000, cancel);
  // A size the release does not announce gives no pace to go by: such a download has a bound
  // of its own, not the hours the largest release would get at the slowest pace.
  client.setTotalTimeout(announced ? downloadTimeLimit(release.downloadSize) : unannouncedDownloadLimit_);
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
  auto failDownload = [&](std::string message) {
    staging.remove(downloadName);
    return fail(std::move(message));
  };
  // An error page goes through the same cap and file as the release would: the status it came
  // with is the reason, not its size nor the writing of its bytes.
  if (errorStatus(r) && (writeFailed || r.error == kHttpResponseTooLarge || r.error == kHttpBodyNotKept))
    return failDownload("下载失败：HTTP " + std::to_string(r.status));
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

  staging.remove(unpackName);
  const int unpackFd = staging.makeFolder(unpackName);
  pf::fdio::UniqueFd unpackDir(unpackFd);
  // The archive is read through the descriptor it was written to: the same file, whatever its
  // name now leads to.
  const fs::path archive = "/proc/self/fd/" + std::to_string(fd);
  pf::ZipExtractLimits limits;
  // The service's stop ends an unpack between two blocks.
  limits.stopped = [&cancel] { return cancel.stop_requested(); };
  // The same checks as an app package: names, count, types and the unpacked size.
  const bool unpacked = unpackFd >= 0 && apps::safeArchiveEntries(archive, &why) &&
                        pf::extractZipInto(archive, unpackFd, apps::normalizeArchiveName, limits, &why);
  downloadFd.reset(-1);
  staging.remove(downloadName);
  if (!unpacked) {
    // A refused release's files go at once: an unpack can be gigabytes.
    staging.remove(unpackName);
    return fail("解压失败：" + (unpackFd < 0 ? std::string("cannot create ") + unpackName : why));
  }

  const fs::path payload = detail::locateUpdatePayload(stagingRoot_ / unpackName);
  if (payload.empty()) {
    staging.remove(unpackName);
    return fail("更新包内容不完整，缺少可执行文件");
  }
  result.ok = true;
  result.stagedDir = payload;
  return result;
}

bool UpdateInstaller::applyStaged(const fs::path& stagedAt, std::string* error, const UpdateRelaunch& relaunch,
                                  const UpdateInfo& release) const {
  // The release that was staged and checked, where it lies now: never one planted at its name
  // after a folder on the way was renamed.
  const fs::path stagedDir = pf::pathNow(stagedAt);
  std::error_code ec;
  if (stagedDir.empty() || !fs::is_directory(stagedDir, ec)) {
    *error = "暂存目录不存在";
    return false;
  }
  const fs::path helper = stagedDir / "qm-vodevuva";
  if (!fs::is_regular_file(helper, ec)) {
    *error = "暂存包内缺少 helper 可执行文件";
    return false;
  }
  // The helper is the release's; what watches it is ours, the version that serves now: the very
  // file this core runs (a fork's /proc/self/exe), also when another core's apply has put
  // another program at its name since.
  const fs::path guard = relaunch.guardProgram.empty() ? fs::path("/proc/self/exe") : relaunch.guardProgram;
  // A release refused here goes at once: it is gigabytes, and nothing of it is to run.
  auto refuse = [&](std::string why) {
    *error = std::move(why);
    hand_over::removeStaging(stagedDir, nullptr);
    return false;
  };
  // Every command and plug-in runs under the release's supervisor: one that cannot run here
  // is found out now, while this core still serves, not by every command after the restart. It
  // runs below the installed version, which ends whatever the probe leaves running.
  int status = -1;
  int err = pf::spawnDetachedWait({guard.string(), "--probe-release", (stagedDir / "qm-plugin-supervisor").string()},
                                  static_cast<int>((kSupervisorProbeLimit + std::chrono::seconds(10)).count()), &status);
  if (err != 0 || status != 0) {
    return refuse("更新包中的 qm-plugin-supervisor 无法运行（" +
                  (err != 0 ? std::generic_category().message(err)
                            : status < 0 ? std::string("探测未结束") : "退出码 " + std::to_string(status)) +
                  "），未安装");
  }
  // An install folder we cannot write to is found out now, while this core still serves and
  // the user reads its answer, not in a log the helper could not write either.
  if (::access(installDir_.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    return refuse("安装目录无法写入（" + installDir_.string() + "：" + std::generic_category().message(errno) + "），未安装");
  const fs::path target = installDir_ / (relaunch.headlessCore ? "qm-vodevuva" : "qm-executor-ui");
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::steady_clock::now() + kHelperStartWindow).time_since_epoch()).count();
  std::vector<std::string> argv{guard.string(), "--apply-guard", std::to_string(deadline)};
  if (!release.sha256.empty() && detail::safeReleaseVersion(release.latestVersion))
    argv.push_back("--release=" + lowerAscii(release.sha256) + ":" + release.latestVersion);
  argv.insert(argv.end(), {stagedDir.string(), installDir_.string(), target.string(), std::to_string(::getpid())});
  if (relaunch.headlessCore) argv.insert(argv.end(), relaunch.coreArguments.begin(), relaunch.coreArguments.end());
  // The helper waits for this core to end: one that ends first cannot install, and this core
  // goes on serving.
  err = pf::spawnDetachedWait(argv, static_cast<int>(kHelperStartWindow.count()), &status);
  if (err != 0) return refuse("无法启动更新程序：" + std::generic_category().message(err));
  if (status >= 0) return refuse("更新程序启动后即退出（退出码 " + std::to_string(status) + "），未安装");
  return true;
}

int UpdateInstaller::runProbe(const fs::path& supervisor, std::chrono::milliseconds limit) {
  // Every orphan of the probe comes to us, whatever session it made, and ends below.
  pf::becomeChildSubreaper();
  std::string program = supervisor.string();
  std::string option = "--probe";
  char* argv[] = {program.data(), option.data(), nullptr};
  const pid_t forked = ::fork();
  if (forked < 0) return 126;
  if (forked == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  detail::HeldChild probe(forked);
  int code = 124;
  if (hand_over::waitUntil([&] { return probe.ended(); }, limit, std::chrono::milliseconds(20))) {
    code = probe.code() < 0 ? 1 : probe.code();
  } else {
    probe.signal(SIGKILL);
    while (!probe.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  detail::endDescendants(std::chrono::milliseconds(1000), std::chrono::milliseconds(20));
  return code;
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

int UpdateInstaller::removeLeftovers(const fs::path& dataDir, std::stop_token stop) {
  const fs::path root = dataDir / "updates";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec || !fs::exists(status)) return 0;
  if (!fs::is_directory(status)) {
    removeFileQuietly(root);  // a link or a file where our folder belongs
    return 1;
  }
  std::string why;
  const StagingFolder staging(dataDir, &why);
  int removed = 0;
  const std::function<bool()> stopped = [&stop] { return stop.stop_requested(); };
  for (const auto& name : staging.names()) {
    if (stopped()) break;
    if (name.rfind("unpack-", 0) == 0 && staging.isFolder(name) && runsFrom(root / name)) continue;
    staging.remove(name, stopped);
    if (!stopped()) ++removed;
  }
  return removed;
}

}  // namespace qm
