#include "apps/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "apps/archive_inspection.h"
#include "apps/update_processes.h"
#include "apps/quiet_remove.h"
#include "foundation/httpclient.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/dir_lock.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/strict_tree.h"
#include "platform/zip_archive.h"

namespace qm {

namespace fs = std::filesystem;
using apps::removeFileQuietly;
using apps::removeTreeQuietly;
using detail::processAlive;

namespace {

constexpr const char* kBackupDir = ".previous";
// Present from before the first program is replaced until the new core is proven or the
// previous programs are back; beside the backup, not in it, so that a release that deletes the
// backup still leaves it. Its lines: the helper's pid, then each program set aside.
constexpr const char* kApplyMarker = ".apply-incomplete";
// Held by whoever replaces or puts back the install's programs: one at a time per install.
constexpr const char* kInstallLock = ".apply.lock";
constexpr const char* kApplyLog = "update-apply.log";
// The guard names itself to the helper it runs: the helper may find its parent gone before it
// could ask who it was.
constexpr const char* kGuardVariable = "QM_APPLY_GUARD";
constexpr const char* kTempSuffix = ".update-new";
// The most an apply marker may hold: a pid and four program names.
constexpr std::size_t kMaxMarkerBytes = 4096;
// How long the release's supervisor has to answer its probe, and how long the started guard
// (with the helper below it, waiting for this core) must keep running to count as started.
constexpr std::chrono::milliseconds kSupervisorProbeMs{10000};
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

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The data folder's "updates", held open: what staging makes and removes is reached below this
// descriptor, so a link put in place of the folder, or of anything in it, is removed, never
// followed.
class StagingFolder {
 public:
  StagingFolder(const fs::path& dataDir, std::string* why) {
    std::error_code ec;
    fs::create_directories(dataDir, ec);
    OwnedFd data(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  // A file, a link or a whole folder; nothing is followed.
  void remove(const std::string& name) const {
    if (!open() || tree_->removeFile(name, nullptr)) return;
    tree_->removeTree(name);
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
  OwnedFd fd_;
  std::unique_ptr<pf::StrictTree> tree_;
};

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

// The install folder's backup, held open without following a link: what is put back comes from
// that folder and nowhere a link leads. -1 with the reason in *why.
int openBackup(const fs::path& installDir, std::string* why) {
  const fs::path backup = installDir / kBackupDir;
  const int fd = ::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  *why = "the backup " + backup.string() +
         (err == ENOENT ? std::string(" is missing")
                        : err == ELOOP || err == ENOTDIR ? std::string(" is not a folder")
                                                         : " cannot be read: " + std::generic_category().message(err));
  return -1;
}

// The identity of each program installed now, by name (a program that is not a regular file has none).
using ProgramIds = std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>>;
ProgramIds installedPrograms(const fs::path& installDir) {
  ProgramIds ids;
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    struct stat st {};
    if (::lstat((installDir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ids.emplace_back(name, std::make_pair(st.st_dev, st.st_ino));
  }
  return ids;
}

// The programs of `before` (what was installed when the hand-over began) that the backup holds,
// the very files, while another stands at their name: what an apply set aside.
std::vector<std::string> setAsideSince(const fs::path& installDir, const ProgramIds& before) {
  std::vector<std::string> names;
  std::string why;
  OwnedFd backup(openBackup(installDir, &why));
  if (backup.get() < 0) return names;
  for (const auto& [name, id] : before) {
    struct stat kept {}, now {};
    if (::fstatat(backup.get(), name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(kept.st_mode) &&
        kept.st_dev == id.first && kept.st_ino == id.second &&
        !(::lstat((installDir / name).c_str(), &now) == 0 && now.st_dev == id.first && now.st_ino == id.second))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Moves each program the apply set aside (`replaced`, and nothing else the backup holds) back
// over its replacement; true only when each is back. What could not be is logged.
bool restoreFromBackup(const fs::path& installDir, const std::vector<std::string>& replaced, ApplyLog& log) {
  if (replaced.empty()) return true;
  std::string why;
  OwnedFd backup(openBackup(installDir, &why));
  OwnedFd install(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (backup.get() < 0 || install.get() < 0) {
    log.line("rollback: " + (backup.get() < 0 ? why : installDir.string() + " cannot be read"));
    return false;
  }
  bool allBack = true;
  for (const auto& name : replaced) {
    struct stat st {};
    if (::fstatat(backup.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      log.line("rollback: no backup of " + name + " in " + (installDir / kBackupDir).string());
      allBack = false;
      continue;
    }
    // A rename over the new file: the name never goes missing.
    if (::renameat(backup.get(), name.c_str(), install.get(), name.c_str()) != 0) {
      log.line("rollback failed for " + name + ": " + std::generic_category().message(errno));
      allBack = false;
    }
  }
  return allBack;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "nothing" : text;
}

struct ApplyMarker {
  bool present = false;
  // Read whole and as written: a pid, then programs of a release, each once.
  bool intact = false;
  std::string damage;
  std::vector<std::string> replaced;
};

// The marker is read as any state file: never through a link, never blocking (a FIFO or a
// device in its place), within a bound, and taken only as written.
ApplyMarker readMarker(const fs::path& installDir) {
  ApplyMarker marker;
  const fs::path file = installDir / kApplyMarker;
  pf::fdio::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    marker.present = errno != ENOENT;
    marker.damage = errno == ELOOP ? "it is a link" : std::generic_category().message(errno);
    return marker;
  }
  marker.present = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    marker.damage = "it is not a regular file";
    return marker;
  }
  if (st.st_size > static_cast<off_t>(kMaxMarkerBytes)) {
    marker.damage = "it holds more than " + std::to_string(kMaxMarkerBytes) + " bytes";
    return marker;
  }
  std::string text;
  char buffer[kMaxMarkerBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      marker.damage = std::generic_category().message(errno);
      return marker;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxMarkerBytes) {
      marker.damage = "it holds more than " + std::to_string(kMaxMarkerBytes) + " bytes";
      return marker;
    }
  }
  std::istringstream lines(text);
  std::string line;
  // The helper's pid.
  if (!std::getline(lines, line) || line.empty() || line.size() > 10 ||
      !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }) || text.back() != '\n') {
    marker.damage = "it is not an apply marker";
    return marker;
  }
  const auto known = UpdateInstaller::requiredFiles();
  while (std::getline(lines, line)) {
    if (std::find(known.begin(), known.end(), line) == known.end() ||
        std::find(marker.replaced.begin(), marker.replaced.end(), line) != marker.replaced.end()) {
      marker.damage = "it names something other than the install's programs";
      marker.replaced.clear();
      return marker;
    }
    marker.replaced.push_back(line);
  }
  marker.intact = true;
  return marker;
}

bool writeMarker(const fs::path& installDir, const std::vector<std::string>& replaced, ApplyLog& log) {
  std::string text = std::to_string(::getpid()) + "\n";
  for (const auto& name : replaced) text += name + "\n";
  std::string error;
  if (pf::writeFileAtomic(installDir / kApplyMarker, text, 0600, &error)) return true;
  log.line("cannot write the apply marker: " + error);
  return false;
}

// The processes running a program of the install that the apply set aside and that differs
// from its backup now: the release being refused.
std::vector<pid_t> refusedReleaseProcesses(const fs::path& installDir, const std::vector<std::string>& replaced) {
  std::vector<std::pair<dev_t, ino_t>> refused;
  for (const auto& name : replaced) {
    struct stat now {}, before {};
    if (::stat((installDir / name).c_str(), &now) != 0) continue;
    if (::stat((installDir / kBackupDir / name).c_str(), &before) == 0 && before.st_dev == now.st_dev &&
        before.st_ino == now.st_ino)
      continue;
    refused.emplace_back(now.st_dev, now.st_ino);
  }
  std::vector<pid_t> pids;
  if (refused.empty()) return pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == ::getpid()) continue;
    struct stat exe {};
    // The program it runs, also when that file has since been replaced.
    if (::stat((it->path() / "exe").c_str(), &exe) != 0) continue;
    for (const auto& [dev, ino] : refused)
      if (exe.st_dev == dev && exe.st_ino == ino) pids.push_back(pid);
  }
  return pids;
}

// The ".<name>.update-new" files an apply copies before renaming each over its program, and the
// temporaries of a marker write that was cut short.
void removeUnfinishedCopies(const fs::path& installDir) {
  std::vector<std::string> names;
  regularFiles(installDir, &names);
  const std::string tail = kTempSuffix;
  const std::string markerTemp = std::string(kApplyMarker) + ".tmp-";
  for (const auto& name : names)
    if ((name.size() > tail.size() + 1 && name[0] == '.' &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0) ||
        name.rfind(markerTemp, 0) == 0)
      removeFileQuietly(installDir / name);
}

// What a failed write says: a full disk in words the user knows, else the system's.
std::string writeError(int err, const fs::path& folder) {
  if (err == ENOSPC || err == EDQUOT) return "no space left in " + folder.string() + " (" + std::generic_category().message(err) + ")";
  if (err == EROFS) return folder.string() + " is read-only";
  return std::generic_category().message(err);
}

// Copies a staged program to `to` (made new) and flushes it; `mode` 0 keeps the staged file's.
// The staged file is opened without following a link, and must be a regular file.
bool copyProgram(const fs::path& from, const fs::path& to, mode_t mode, const fs::path& installDir, std::string* why) {
  pf::fdio::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = in.valid() ? "the staged file is not a regular file" : std::generic_category().message(errno);
    return false;
  }
  pf::fdio::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) {
    *why = writeError(errno, installDir);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "reading the staged file: " + std::generic_category().message(errno);
      return false;
    }
    if (n == 0) break;
    if (!pf::fdio::writeFully(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      *why = writeError(errno, installDir);
      return false;
    }
  }
  if (::fchmod(out.get(), mode != 0 ? mode : (st.st_mode & 07777)) != 0 || ::fsync(out.get()) != 0 || !out.close()) {
    *why = writeError(errno, installDir);
    return false;
  }
  return true;
}

// The unpack folder the core staged the release in (the staged folder, or the folder it lies
// in), once the apply is over: a release unpacks to gigabytes. Only a folder of that shape below
// an "updates" folder is taken away.
void removeStaging(const fs::path& stagedDir, ApplyLog& log) {
  const fs::path staged = stagedDir.lexically_normal();
  for (const fs::path& candidate : {staged, staged.parent_path()}) {
    const std::string name = candidate.filename().string();
    if (name.rfind("unpack-", 0) != 0 || candidate.parent_path().filename() != "updates") continue;
    std::string why;
    StagingFolder(candidate.parent_path().parent_path(), &why).remove(name);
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

// Whatever holds the data folder without serving is asked to end, then made to: the lock's
// holder and every process that inherited its descriptor, as long as it is of this hand-over
// (below us, or running this install's programs). Another install's core is left alone. Says
// only what it saw end.
void endHolders(const fs::path& lockFile, const fs::path& installDir, const ApplyOptions& options, ApplyLog& log) {
  std::vector<pid_t> holders = detail::openersOf(lockFile);
  const std::int64_t locker = detail::flockHolder(lockFile);
  if (locker > 0 && std::find(holders.begin(), holders.end(), static_cast<pid_t>(locker)) == holders.end())
    holders.push_back(static_cast<pid_t>(locker));
  if (holders.empty()) return;
  const std::vector<pid_t> below = detail::descendants();
  std::vector<std::pair<pid_t, std::string>> ours;
  for (const pid_t pid : holders) {
    if (pid == ::getpid() || !processAlive(pid)) continue;
    if (std::find(below.begin(), below.end(), pid) != below.end() || detail::runsProgramOf(pid, installDir))
      ours.emplace_back(pid, detail::processName(pid));
    else
      log.line("the data folder is held by " + detail::processName(pid) + ", which is not of this install: left alone");
  }
  if (ours.empty()) return;
  auto gone = [&] {
    for (const auto& holder : ours)
      if (processAlive(holder.first)) return false;
    return true;
  };
  for (const auto& holder : ours) ::kill(holder.first, SIGTERM);
  const bool ended = waitUntil(gone, options.endGrace, options.pollEvery);
  if (!ended) {
    for (const auto& holder : ours)
      if (processAlive(holder.first)) ::kill(holder.first, SIGKILL);
    waitUntil(gone, std::chrono::milliseconds(10000), options.pollEvery);
  }
  for (const auto& [pid, name] : ours)
    log.line((processAlive(pid) ? "could not end " : ended ? "ended " : "killed ") + name +
             ", which held the data folder");
}

// The process answering "status" on the socket is the one that holds the data folder's lock:
// only then does its answer say anything about this folder. Its version in *version.
bool holderAnswers(const fs::path& lockFile, const ApplyOptions& options, std::string* version, std::string* why) {
  const std::int64_t holder = detail::flockHolder(lockFile);
  if (holder == 0) {
    *why = "no process holds the data folder";
    return false;
  }
  StatusAnswer answer;
  if (!options.answersStatus(&answer, why)) return false;
  if (answer.pid <= 0 || answer.pid != holder) {
    *why = "status was answered by process " + std::to_string(answer.pid) + ", not by " + std::to_string(holder) +
           ", which holds the data folder";
    return false;
  }
  *version = answer.version;
  return true;
}

// Every process the refused release started below us goes, whatever it does: none of them may
// go on to act.
void endRefusedProcesses(const ApplyOptions& options, ApplyLog& log) {
  const int ended = detail::endDescendants(options.endGrace, options.pollEvery);
  if (ended > 0) log.line("ended " + std::to_string(ended) + " process(es) the refused release started");
}

// Every process of the release being refused is asked to end, then made to, before its
// programs are taken away: none of them may keep the data folder.
void endRefusedRelease(const fs::path& installDir, const std::vector<std::string>& replaced,
                       std::chrono::milliseconds pollEvery, ApplyLog& log) {
  const std::vector<pid_t> pids = refusedReleaseProcesses(installDir, replaced);
  if (pids.empty()) return;
  for (const pid_t pid : pids) ::kill(pid, SIGTERM);
  auto gone = [&] {
    for (const pid_t pid : refusedReleaseProcesses(installDir, replaced))
      if (processAlive(pid)) return false;
    return true;
  };
  if (!waitUntil(gone, std::chrono::milliseconds(10000), pollEvery)) {
    for (const pid_t pid : refusedReleaseProcesses(installDir, replaced)) ::kill(pid, SIGKILL);
    waitUntil(gone, std::chrono::milliseconds(10000), pollEvery);
  }
  log.line("ended " + std::to_string(pids.size()) + " process(es) of the refused release");
}

// Starts `target` and, where a data folder is known, waits until a core holds it and answers
// "status"; with `watch`, the same core must go on holding it, stay alive and answer for the
// proof window. True when it serves (its version in *version); else *why says what went wrong.
bool startAndProve(const std::string& target, const ApplyOptions& options, bool watch, const std::string& label,
                   ApplyLog& log, std::string* version, std::string* why) {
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
        return holderAnswers(lockFile, options, version, &lastWhy);
      },
      options.serveLimit, options.pollEvery);
  if (!served || detail::flockHolder(lockFile) == 0) {
    *why = served ? "it let go of its data folder before it answered status"
                  : "it did not hold its data folder and answer status within " + secondsText(options.serveLimit) +
                        " (" + lastWhy + ")";
    return false;
  }
  if (!watch || options.proofWindow.count() <= 0) return true;
  // One answer proves little: a core that dies a moment later leaves none.
  log.line("the " + label + " core answers status (version " + *version + "); watching it for " +
           secondsText(options.proofWindow));
  const std::int64_t holder = detail::flockHolder(lockFile);
  const auto end = std::chrono::steady_clock::now() + options.proofWindow;
  auto nextAsk = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (detail::flockHolder(lockFile) != holder || (holder > 0 && !processAlive(holder))) {
      *why = "it stopped holding its data folder within " + secondsText(options.proofWindow) + " of its first answer";
      return false;
    }
    if (now >= nextAsk || now >= end) {
      std::string answered;
      if (!holderAnswers(lockFile, options, &answered, &lastWhy)) {
        *why = "it stopped answering status within " + secondsText(options.proofWindow) + " of its first answer (" +
               lastWhy + ")";
        return false;
      }
      if (now >= end) return true;
      nextAsk = now + std::chrono::milliseconds(1000);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(options.pollEvery, end - now));
  }
}

// Takes the install's lock, waiting up to `limit` while another apply holds it.
bool lockInstall(pf::DirectoryLock& lock, const fs::path& installDir, std::chrono::milliseconds limit,
                 std::chrono::milliseconds pollEvery) {
  // An install folder that has gone is not made again.
  std::error_code ec;
  if (!fs::is_directory(installDir, ec)) return false;
  std::string error;
  waitUntil([&] { return lock.acquire(installDir, kInstallLock, &error) || !lock.heldElsewhere(); }, limit, pollEvery);
  return lock.held();
}

// With the install's lock held: an apply that was cut short (its helper killed or hung before
// the new core was proven or the previous programs were back) is undone.
bool repairLocked(const fs::path& installDir, ApplyLog& log) {
  // No apply runs now (none writes a new copy before its lock): a copy left half made by a
  // killed one is only in the way.
  removeUnfinishedCopies(installDir);
  const ApplyMarker marker = readMarker(installDir);
  if (!marker.present) return false;
  if (!marker.intact) {
    // What it would list cannot be known: putting anything back could take a proven install
    // back to a mixed one.
    log.line("--- the apply marker " + (installDir / kApplyMarker).string() + " is damaged (" + marker.damage +
             "): removed, nothing put back");
    removeFileQuietly(installDir / kApplyMarker);
    return true;
  }
  log.line("--- repairing an interrupted apply (it had set aside " + joined(marker.replaced) + ")");
  endRefusedRelease(installDir, marker.replaced, std::chrono::milliseconds(100), log);
  if (restoreFromBackup(installDir, marker.replaced, log))
    log.line("--- repair ok (install back on the previous version)");
  else
    log.line("--- repair FAILED (tried to put back " + joined(marker.replaced) + " from " +
             (installDir / kBackupDir).string() + ")");
  // Done either way: trying again at every start would not find more.
  pf::removeFileDurable(installDir / kApplyMarker);
  return true;
}

// Puts back what the apply set aside after its release was refused: first its processes end,
// then the previous programs return. True when they all did.
bool rollBack(const fs::path& installDir, const std::vector<std::string>& replaced, const ApplyOptions& options,
              ApplyLog& log) {
  log.line("rolling back");
  endRefusedProcesses(options, log);
  endRefusedRelease(installDir, replaced, options.pollEvery, log);
  if (!options.dataDir.empty()) endHolders(options.dataDir / kDataFolderLock, installDir, options, log);
  const bool back = restoreFromBackup(installDir, replaced, log);
  pf::removeFileDurable(installDir / kApplyMarker);
  return back;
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
  if (fd < 0) return fail("写入下载文件失败");
  OwnedFd downloadFd(fd);
  Sha256 hasher;
  std::int64_t size = 0;
  bool writeFailed = false;
  HttpClient client(300000, cancel);
  // A size the release does not announce gives no pace to go by: such a download has a bound
  // of its own, not the hours the largest release would get at the slowest pace.
  client.setTotalTimeout(announced ? downloadTimeLimit(release.downloadSize)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(kUnannouncedDownloadTimeLimit));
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
  OwnedFd unpackDir(unpackFd);
  // The archive is read through the descriptor it was written to: the same file, whatever its
  // name now leads to.
  const fs::path archive = "/proc/self/fd/" + std::to_string(fd);
  pf::ZipExtractLimits limits;
  // The service's stop ends an unpack between two blocks.
  limits.stopped = [&cancel] { return cancel.stop_requested(); };
  // The same checks as an app package: names, count, types and the unpacked size.
  const bool unpacked = unpackFd >= 0 && apps::safeArchiveEntries(archive, &why) &&
                        pf::extractZipInto(archive, unpackFd, apps::normalizeArchiveName, limits, &why);
  downloadFd.reset();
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
  // An install folder we cannot write to is found out now, while this core still serves and
  // the user reads its answer, not in a log the helper could not write either.
  if (::access(installDir_.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    *error = "安装目录无法写入（" + installDir_.string() + "：" + std::generic_category().message(errno) + "），未安装";
    return false;
  }
  const fs::path target = installDir_ / (relaunch.headlessCore ? "qm-vodevuva" : "qm-executor-ui");
  // The helper is the release's; what watches it is ours, the version that serves now.
  std::error_code linkError;
  const fs::path guard =
      relaunch.guardProgram.empty() ? fs::read_symlink("/proc/self/exe", linkError) : relaunch.guardProgram;
  if (guard.empty()) {
    *error = "无法启动更新程序：" + linkError.message();
    return false;
  }
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::steady_clock::now() + kHelperStartWindow).time_since_epoch()).count();
  std::vector<std::string> argv{guard.string(), "--apply-guard", std::to_string(deadline), stagedDir.string(),
                                installDir_.string(), target.string(), std::to_string(::getpid())};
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
  std::string why;
  const StagingFolder staging(dataDir, &why);
  int removed = 0;
  for (const auto& name : staging.names()) {
    if (name.rfind("unpack-", 0) == 0 && staging.isFolder(name) && runsFrom(root / name)) continue;
    staging.remove(name);
    ++removed;
  }
  return removed;
}

bool UpdateInstaller::repairInterruptedApply(const fs::path& installDir) {
  // An apply still under way holds the lock: it is not interrupted.
  pf::DirectoryLock lock;
  if (!lockInstall(lock, installDir, std::chrono::milliseconds(0), std::chrono::milliseconds(1))) return false;
  ApplyLog log(installDir / kApplyLog);
  return repairLocked(installDir, log);
}

int UpdateInstaller::runApply(const fs::path& stagedDir, const fs::path& installDir, const std::string& relaunchTarget,
                              std::int64_t waitPid, const ApplyOptions& options) {
  ApplyLog log(installDir / kApplyLog);
  log.line("--- apply start: staged=" + stagedDir.string() + " install=" + installDir.string());
  // The guard that runs us is our parent: once it has gone, nothing would undo what we
  // replace, so nothing is.
  pid_t guard = ::getppid();
  if (const char* named = std::getenv(kGuardVariable)) {
    guard = static_cast<pid_t>(std::atol(named));
    // Not handed on to the cores we start.
    ::unsetenv(kGuardVariable);
  }
  auto guardGone = [guard] { return guard > 1 && ::getppid() != guard; };
  // Two applies on one install would set aside each other's programs.
  pf::DirectoryLock installLock;
  if (!lockInstall(installLock, installDir, std::chrono::milliseconds(0), options.pollEvery)) {
    log.line(installLock.heldElsewhere() ? "another apply is under way in " + installDir.string() + ": nothing replaced"
                                         : "cannot lock " + (installDir / kInstallLock).string() + ": nothing replaced");
    log.line("--- apply FAILED (install left on the previous version)");
    removeStaging(stagedDir, log);
    return 1;
  }
  repairLocked(installDir, log);

  // The old core lets go of its data folder only as it ends: the new one could not take it
  // before. Waited for as long as its stop takes, within a bound; a core of ours that will not
  // stop is ended, one we do not know is left alone with the install unchanged.
  const fs::path lockFile = options.dataDir.empty() ? fs::path() : options.dataDir / kDataFolderLock;
  auto oldCoreGone = [&] { return !processAlive(waitPid) && (lockFile.empty() || detail::flockHolder(lockFile) == 0); };
  // Without its guard: the previous core serves on, or, once it has handed over, its programs
  // (still all in place) start again.
  auto withoutGuard = [&] {
    log.line("the guard of this apply has gone: nothing replaced");
    removeStaging(stagedDir, log);
    if (!waitUntil(oldCoreGone, options.waitForExit, options.pollEvery) || relaunchTarget.empty()) {
      log.line("--- apply FAILED (install left on the previous version)");
      return 1;
    }
    std::string version, why;
    if (startAndProve(relaunchTarget, options, false, "previous", log, &version, &why))
      log.line("--- apply FAILED; the previous core serves" + (version.empty() ? std::string() : " (version " + version + ")"));
    else
      log.line("--- apply FAILED; the previous version does not serve: " + why);
    return 1;
  };
  if (!oldCoreGone()) {
    log.line("waiting for the previous core to exit and let go of its data folder");
    if (!waitUntil([&] { return oldCoreGone() || guardGone(); }, options.waitForExit, options.pollEvery) && !guardGone()) {
      const std::int64_t holder = lockFile.empty() ? 0 : detail::flockHolder(lockFile);
      if (processAlive(waitPid) && (holder == 0 || holder == waitPid) && !guardGone()) {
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

  if (guardGone()) return withoutGuard();

  // The backup is a folder of our own, made anew, and reached through its descriptor: whatever
  // stood at its name (a link to a folder of the user's, say) is never entered.
  const fs::path backup = installDir / kBackupDir;
  removeTreeQuietly(backup);
  std::error_code ec;
  ::mkdir(backup.c_str(), 0700);
  std::string backupWhy;
  OwnedFd backupFd(openBackup(installDir, &backupWhy));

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
  if (!failed && backupFd.get() < 0) {
    log.line("cannot make the backup: " + backupWhy);
    failed = true;
  }
  // Whoever finds the marker after this helper has gone undoes the apply.
  std::vector<std::string> replaced;
  if (!failed && !writeMarker(installDir, replaced, log)) failed = true;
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
      if (::linkat(AT_FDCWD, target.c_str(), backupFd.get(), name.c_str(), 0) != 0) {
        log.line("could not move the old " + name + " aside: " + std::generic_category().message(errno));
        failed = true;
        break;
      }
      replaced.push_back(name);
      if (!writeMarker(installDir, replaced, log)) {
        failed = true;
        break;
      }
    }
    std::string copyWhy;
    if (!copyProgram(stagedDir / name, fresh, hadOld ? (old.st_mode & 07777) : 0, installDir, &copyWhy)) {
      log.line("copy failed for " + name + ": " + copyWhy);
      removeFileQuietly(fresh);
      failed = true;
      break;
    }
    fs::rename(fresh, target, ec);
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
    const bool back = restoreFromBackup(installDir, replaced, log);
    pf::removeFileDurable(installDir / kApplyMarker);
    log.line(back ? "--- apply FAILED (install left on the previous version)"
                  : "--- apply FAILED, rollback FAILED (tried to put back " + joined(replaced) + " from " +
                        backup.string() + ")");
    result = 1;
  }
  removeStaging(stagedDir, log);
  if (relaunchTarget.empty()) {
    // Nothing to prove it with: the programs are in place, which is all this apply can say.
    pf::removeFileDurable(installDir / kApplyMarker);
    return result;
  }

  std::string version, why;
  if (startAndProve(relaunchTarget, options, !failed, failed ? "previous" : "new", log, &version, &why)) {
    if (!failed) pf::removeFileDurable(installDir / kApplyMarker);
    if (!version.empty()) log.line("--- " + std::string(failed ? "the previous" : "the new") + " core serves (version " + version + ")");
    return result;
  }
  log.line(std::string(failed ? "the previous" : "the new") + " version does not serve: " + why);
  if (failed) return result;
  // The release installed but does not run here: the previous programs go back and start.
  if (!rollBack(installDir, replaced, options, log)) {
    log.line("--- rollback FAILED (tried to put back " + joined(replaced) + " from " + backup.string() +
             "): the refused release is left installed and nothing of it runs");
    return 1;
  }
  log.line("--- rolled back to the previous version");
  version.clear();
  if (startAndProve(relaunchTarget, options, false, "previous", log, &version, &why))
    log.line("--- the previous core serves again" + (version.empty() ? std::string() : " (version " + version + ")"));
  else
    log.line("--- the previous version does not serve either: " + why);
  return 1;
}

int UpdateInstaller::guardApply(const fs::path& stagedDir, const fs::path& installDir, const std::string& relaunchTarget,
                                std::int64_t waitPid, std::int64_t handOverDeadlineMs, const ApplyOptions& options) {
  std::vector<std::string> argv{(stagedDir / "qm-vodevuva").string(), "--apply-update", stagedDir.string(),
                                installDir.string(), relaunchTarget, std::to_string(waitPid)};
  argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment;
  const std::string guardEntry = std::string(kGuardVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).rfind(guardEntry, 0) != 0) environment.emplace_back(*e);
  environment.push_back(guardEntry + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Our own child, so its end is seen at once and its status read; it outlives us should we
  // be killed.
  const pid_t helper = ::fork();
  if (helper < 0) return 126;
  if (helper == 0) {
    // Our blocked stop signals and ignored SIGPIPE would outlive the exec.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  const auto started = std::chrono::steady_clock::now();
  int wstatus = 0;
  // What serves now: the programs a refused release is undone to.
  const ProgramIds before = installedPrograms(installDir);
  auto ended = [&] {
    pid_t r;
    do r = ::waitpid(helper, &wstatus, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == helper;
  };
  auto code = [&] { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); };
  // A helper that ends at once, before anything is replaced, while the core that started us
  // still waits for our own start: that core goes on serving when we end now with its status.
  // The second of margin keeps us from ending just as the core gives up waiting. What the helper
  // left running (a fork of its own) ends with it.
  if (waitUntil(ended, options.helperStartWindow, options.pollEvery)) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
    const bool present = readMarker(installDir).present;
    if (!present && processAlive(waitPid) && nowMs + 1000 < handOverDeadlineMs) {
      const int left = detail::endDescendants(options.endGrace, options.pollEvery);
      if (left > 0) {
        ApplyLog log(installDir / kApplyLog);
        log.line("the apply helper ended at its start with status " + std::to_string(code()) + "; ended " +
                 std::to_string(left) + " process(es) it left running; the previous core serves on");
      }
      return code();
    }
  }
  ApplyLog log(installDir / kApplyLog);
  log.line("the apply helper " + std::to_string(helper) + " runs; watching it");
  const fs::path lockFile = options.dataDir.empty() ? fs::path() : options.dataDir / kDataFolderLock;
  // A helper does something useful while the previous core still runs, while a core holds the
  // data folder, and while it changes the marker; one that does none of these for
  // `idleHelperLimit` is given up, as is one past `helperLimit`.
  auto markerStamp = [&] {
    struct stat st {};
    if (::lstat((installDir / kApplyMarker).c_str(), &st) != 0) return std::string("none");
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  std::string lastStamp = markerStamp();
  auto lastSign = std::chrono::steady_clock::now();
  enum class Helper { ENDED, HUNG, IDLE } outcome = Helper::ENDED;
  while (!ended()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - started >= options.helperLimit) {
      outcome = Helper::HUNG;
      break;
    }
    const std::string stamp = markerStamp();
    if (processAlive(waitPid) || (!lockFile.empty() && detail::flockHolder(lockFile) != 0) || stamp != lastStamp) {
      lastSign = now;
      lastStamp = stamp;
    } else if (now - lastSign >= options.idleHelperLimit) {
      outcome = Helper::IDLE;
      break;
    }
    std::this_thread::sleep_for(options.pollEvery);
  }
  int result = 1;
  if (outcome != Helper::ENDED) {
    ::kill(helper, SIGKILL);
    while (!ended()) std::this_thread::sleep_for(options.pollEvery);
    log.line(outcome == Helper::HUNG
                 ? "the apply helper did not finish within " +
                       secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)) +
                       ": ended it"
                 : "the apply helper did nothing for " + secondsText(options.idleHelperLimit) +
                       " after the previous core stopped (no core held the data folder, the install did not change): "
                       "ended it");
  } else if (WIFEXITED(wstatus)) {
    result = WEXITSTATUS(wstatus);
    if (result != 0) log.line("the apply helper ended with status " + std::to_string(result));
  } else {
    log.line("the apply helper was ended by signal " + std::to_string(WTERMSIG(wstatus)));
  }
  // A hand-over that did not succeed is refused whole: nothing the release started acts on.
  if (result != 0) endRefusedProcesses(options, log);

  // Whatever became of the helper: the core that handed over is gone, or goes, first.
  if (processAlive(waitPid)) waitUntil([&] { return !processAlive(waitPid); }, options.waitForExit, options.pollEvery);
  const bool checked = !relaunchTarget.empty() && !lockFile.empty() && options.answersStatus;
  {
    // A helper that proved its core but could not remove its marker did not leave an
    // interrupted apply: its core is watched below, and the marker goes once it has settled.
    pf::DirectoryLock installLock;
    if (lockInstall(installLock, installDir, options.helperLimit, options.pollEvery) &&
        !(result == 0 && checked && readMarker(installDir).intact))
      repairLocked(installDir, log);
  }
  if (!checked) return result;
  std::string version, why;
  auto serves = [&] { return holderAnswers(lockFile, options, &version, &why); };
  if (result == 0) {
    const bool proven =
        serves() || (detail::flockHolder(lockFile) != 0 && waitUntil(serves, options.serveLimit, options.pollEvery));
    bool settled = proven;
    if (proven) {
      // A core that dies soon after its proof is no better than one that failed it.
      const std::int64_t holder = detail::flockHolder(lockFile);
      const auto end = std::chrono::steady_clock::now() + options.settleWindow;
      auto nextAsk = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() < end) {
        if (detail::flockHolder(lockFile) != holder || !processAlive(holder)) {
          why = "it stopped holding its data folder";
          settled = false;
          break;
        }
        if (std::chrono::steady_clock::now() >= nextAsk) {
          std::string answered;
          if (!holderAnswers(lockFile, options, &answered, &why)) {
            settled = false;
            break;
          }
          nextAsk = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
        std::this_thread::sleep_for(options.pollEvery);
      }
      if (settled) {
        log.line("--- the new core serves on (version " + version + "), " + secondsText(options.settleWindow) +
                 " after its proof");
        if (readMarker(installDir).present && !pf::removeFileDurable(installDir / kApplyMarker))
          log.line("cannot remove the apply marker " + (installDir / kApplyMarker).string() + ": " +
                   std::generic_category().message(errno));
        return 0;
      }
      log.line("the new core stopped serving within " + secondsText(options.settleWindow) + " of its proof (" + why +
               "): the release is refused");
    } else {
      log.line("the apply helper reported success but no core serves (" + why + "): the release is refused");
    }
    {
      result = 1;
      endRefusedProcesses(options, log);
      pf::DirectoryLock installLock;
      const std::vector<std::string> previous = setAsideSince(installDir, before);
      if (previous.empty()) {
        log.line("the programs installed before the hand-over are not in " + (installDir / kBackupDir).string() +
                 ": nothing put back");
      } else if (lockInstall(installLock, installDir, options.helperLimit, options.pollEvery) &&
                 writeMarker(installDir, previous, log)) {
        // Marked first: a guard killed while putting them back leaves it for the next start.
        endHolders(lockFile, installDir, options, log);
        if (restoreFromBackup(installDir, previous, log))
          log.line("--- rolled back to the previous version (" + joined(previous) + ")");
        else
          log.line("--- rollback FAILED (tried to put back " + joined(previous) + " from " +
                   (installDir / kBackupDir).string() + ")");
        pf::removeFileDurable(installDir / kApplyMarker);
      }
    }
  } else if (serves()) {
    // Nothing of the release runs any more: a core that serves now is another's start.
    log.line("--- a core serves (version " + version + ")");
    return result;
  }
  // Nothing serves: what the release left and whatever holds the folder without answering go,
  // and the install's programs, now consistent, start and are watched as the helper watches a
  // new core.
  endRefusedProcesses(options, log);
  endHolders(lockFile, installDir, options, log);
  version.clear();
  if (startAndProve(relaunchTarget, options, true, "installed", log, &version, &why)) {
    log.line("--- the installed core serves again (version " + version + ")");
  } else if (detail::flockHolder(lockFile) != 0 && waitUntil(serves, options.serveLimit, options.pollEvery)) {
    // Another core took the folder first.
    log.line("--- a core serves (version " + version + ")");
  } else {
    log.line("--- the installed core does not serve: " + why);
    endRefusedProcesses(options, log);
    endHolders(lockFile, installDir, options, log);
  }
  return result == 0 ? 1 : result;
}

}  // namespace qm
