#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <memory>
#include <thread>
#include <ctime>

#include "apps/quiet_remove.h"
#include "apps/update_hand_over.h"
#include "apps/update_installer.h"
#include "apps/update_processes.h"
#include "foundation/state_file.h"
#include "platform/atomic_file.h"
#include "platform/dir_lock.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/random.h"

// The helper's side of a hand-over: the programs replaced, set aside and put back, the marker
// that says an apply is under way, and the repair of one cut short.
namespace qm {

namespace hand_over {

using apps::removeFileQuietly;
using apps::removeTreeQuietly;
using detail::processAlive;

const std::string& applyId() {
  static const std::string id = [] {
    const char* handed = std::getenv(kApplyIdVariable);
    const std::string_view given = handed ? handed : "";
    if (!given.empty() && given.size() <= 16 &&
        std::all_of(given.begin(), given.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return std::string(given);
    return pf::secureRandomHex(4);
  }();
  return id;
}

ApplyLog::~ApplyLog() {
  if (fd_ >= 0) ::close(fd_);
}

int ApplyLog::fd() {
  if (!opened_) {
    opened_ = true;
    // Never through a link, never held up by a FIFO at its name.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      fd_ = fd;
    else if (fd >= 0)
      ::close(fd);
  }
  return fd_;
}

void ApplyLog::line(const std::string& text) {
  if (fd() < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[48];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z ", &local) == 0) stamp[0] = '\0';
  // One write per line: lines of the guard and its helper never interleave.
  pf::fdio::writeFully(fd_, std::string(stamp) + "[" + applyId() + "] " + text + "\n");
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

// The install folder's backup, held open without following a link: what is put back comes from
// that folder and nowhere a link leads. -1 with the reason in *why.
int openBackup(const fs::path& installDir, std::string* why) {
  const fs::path backup = installDir / kBackupDir;
  const int fd = ::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  pf::fdio::UniqueFd backup(openBackup(installDir, &why));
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
  pf::fdio::UniqueFd backup(openBackup(installDir, &why));
  // The guard's links, where the backup lacks a program (a release took it away).
  pf::fdio::UniqueFd kept(
      ::open((installDir / kKeptDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  pf::fdio::UniqueFd install(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if ((backup.get() < 0 && kept.get() < 0) || install.get() < 0) {
    log.line("rollback: " + (install.get() >= 0 ? why : installDir.string() + " cannot be read"));
    return false;
  }
  if (backup.get() < 0) log.line("rollback: " + why + "; taking the programs from " + (installDir / kKeptDir).string());
  bool allBack = true;
  for (const auto& name : replaced) {
    int from = -1;
    for (const int folder : {backup.get(), kept.get()}) {
      struct stat st {};
      if (folder >= 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        from = folder;
        break;
      }
    }
    if (from < 0) {
      log.line("rollback: no backup of " + name + " in " + (installDir / kBackupDir).string());
      allBack = false;
      continue;
    }
    // A rename over the new file: the name never goes missing, and no room is needed.
    if (::renameat(from, name.c_str(), install.get(), name.c_str()) != 0) {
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

// The marker is read through the state files' door: never through a link, never blocking (a
// FIFO or a device in its place), within a small bound, and taken only as written. Nothing is
// moved aside: a damaged or unreadable marker is dealt with, removed and said, by the repair.
ApplyMarker readMarker(const fs::path& installDir) {
  ApplyMarker marker;
  StateText read = readStateText(installDir / kApplyMarker, kMaxMarkerBytes, true, false, false);
  if (read.status == StateFileStatus::Missing) return marker;
  marker.present = true;
  if (read.status != StateFileStatus::Loaded) {
    marker.damage = read.detail;
    return marker;
  }
  const std::string& text = read.text;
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

// The ".<name>.update-new" files an apply copies before renaming each over its program, and the
// temporaries of a marker write that was cut short.
bool unfinishedCopy(const std::string& name) {
  const std::string tail = kTempSuffix;
  const std::string markerTemp = std::string(kApplyMarker) + ".tmp-";
  return (name.size() > tail.size() + 1 && name[0] == '.' &&
          name.compare(name.size() - tail.size(), tail.size(), tail) == 0) ||
         name.rfind(markerTemp, 0) == 0;
}

void removeUnfinishedCopies(const fs::path& installDir) {
  std::vector<std::string> names;
  regularFiles(installDir, &names);
  for (const auto& name : names)
    if (unfinishedCopy(name)) removeFileQuietly(installDir / name);
}

bool applyLeftovers(const fs::path& installDir) {
  struct stat st {};
  if (::lstat((installDir / kApplyMarker).c_str(), &st) == 0 || ::lstat((installDir / kKeptDir).c_str(), &st) == 0)
    return true;
  std::vector<std::string> names;
  regularFiles(installDir, &names);
  return std::any_of(names.begin(), names.end(), unfinishedCopy);
}

// What a failed write says: a full disk in words the user knows, else the system's.
std::string writeError(int err, const fs::path& folder) {
  if (err == ENOSPC || err == EDQUOT) return "no space left in " + folder.string() + " (" + std::generic_category().message(err) + ")";
  if (err == EROFS) return folder.string() + " is read-only";
  return std::generic_category().message(err);
}

bool copyFromFd(int inFd, const fs::path& to, mode_t mode, const fs::path& installDir, std::string* why) {
  pf::fdio::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) {
    *why = writeError(errno, installDir);
    return false;
  }
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(inFd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "reading the program: " + std::generic_category().message(errno);
      return false;
    }
    if (n == 0) break;
    at += n;
    if (!pf::fdio::writeFully(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      *why = writeError(errno, installDir);
      return false;
    }
  }
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 || !out.close()) {
    *why = writeError(errno, installDir);
    return false;
  }
  return true;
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
  return copyFromFd(in.get(), to, mode != 0 ? mode : (st.st_mode & 07777), installDir, why);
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

namespace {

std::string programsText(const ProgramIds& ids) {
  std::string text;
  for (const auto& [name, id] : ids)
    text += name + " " + std::to_string(id.first) + " " + std::to_string(id.second) + "\n";
  return text;
}

}  // namespace

bool recordProven(const fs::path& dataDir, const fs::path& installDir, std::string* error) {
  return pf::writeFileAtomic(dataDir / kProvenRecord, programsText(installedPrograms(installDir)), 0600, error);
}

bool provenInstall(const fs::path& dataDir, const fs::path& installDir) {
  if (dataDir.empty()) return false;
  StateText read = readStateText(dataDir / kProvenRecord, kMaxMarkerBytes, true, false, false);
  const ProgramIds now = installedPrograms(installDir);
  return read.status == StateFileStatus::Loaded && now.size() == UpdateInstaller::requiredFiles().size() &&
         read.text == programsText(now);
}

// With the install's lock held: an apply that was cut short (its helper killed or hung before
// the new core was proven or the previous programs were back) is undone.
bool repairLocked(const fs::path& installDir, ApplyLog& log, const fs::path& dataDir,
                  std::vector<EndedCore>* endedCores) {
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
  if (provenInstall(dataDir, installDir)) {
    // Its new core served out its proof; only the marker could not go then.
    if (pf::removeFileDurable(installDir / kApplyMarker)) {
      log.line("--- the apply marker " + (installDir / kApplyMarker).string() +
               " was left by an apply whose release was proven: removed, the release stays");
      removeFileQuietly(dataDir / kProvenRecord);
    }
    return true;
  }
  log.line("--- repairing an interrupted apply (it had set aside " + joined(marker.replaced) + ")");
  endRefusedRelease(installDir, marker.replaced, ApplyOptions().endGrace, std::chrono::milliseconds(100), log,
                    endedCores);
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
  endRefusedRelease(installDir, replaced, options.endGrace, options.pollEvery, log);
  if (!options.dataDir.empty()) endHolders(options.dataDir / kDataFolderLock, installDir, options, log);
  const bool back = restoreFromBackup(installDir, replaced, log);
  pf::removeFileDurable(installDir / kApplyMarker);
  return back;
}

}  // namespace hand_over

namespace fs = std::filesystem;
using namespace hand_over;
using apps::removeTreeQuietly;

namespace {

// How long a start waits for a stopped holder of the install's lock to go on before it ends it.
constexpr std::chrono::milliseconds kStoppedHolderWait{10000};

std::string processNames(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) text += (text.empty() ? "" : ", ") + detail::processName(pid);
  return text;
}

}  // namespace

bool UpdateInstaller::repairInterruptedApply(const fs::path& installDir, std::string* problem, const fs::path& dataDir,
                                             std::vector<EndedCore>* endedCores) {
  // A start with nothing of an apply to deal with writes nothing into the program folder.
  if (!applyLeftovers(installDir)) return false;
  const fs::path lockFile = installDir / kInstallLock;
  auto say = [&](const std::string& why) {
    const std::string text = "an update was cut short and is not undone: " + why;
    ApplyLog log(installDir / kApplyLog);
    log.line("--- " + text);
    if (problem) *problem = text;
  };
  pf::DirectoryLock lock;
  std::vector<pid_t> ended;
  const auto deadline = std::chrono::steady_clock::now() + kStoppedHolderWait;
  for (;;) {
    std::string error;
    if (lock.acquire(installDir, kInstallLock, &error)) break;
    const bool marked = readMarker(installDir).present;
    if (!lock.heldElsewhere()) {
      // A read-only install, say: what is installed may mix two versions, and the start says so.
      if (marked) say("cannot lock " + lockFile.string() + ": " + error);
      return false;
    }
    std::vector<pid_t> holders = detail::openersOf(lockFile);
    const std::int64_t locker = detail::flockHolder(lockFile);
    if (locker > 0 && std::find(holders.begin(), holders.end(), static_cast<pid_t>(locker)) == holders.end() &&
        processAlive(locker))
      holders.push_back(static_cast<pid_t>(locker));
    std::erase_if(holders, [](pid_t pid) { return !processAlive(pid); });
    // An apply under way holds the lock and goes on: it is not interrupted.
    if (std::any_of(holders.begin(), holders.end(), [](pid_t pid) { return !detail::processStopped(pid); })) return false;
    if (!marked && !applyLeftovers(installDir)) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Stopped all this while: whatever it was doing, it holds the install's lock and does
      // nothing, so it ends and the apply it cut short is undone.
      if (holders.empty()) {
        if (marked) say(lockFile.string() + " is held by a process this start cannot see");
        return false;
      }
      // Held, then judged again: still a stopped holder of the lock. Named before the kill: an
      // ended process no longer shows its program.
      std::vector<detail::JudgedProcess> stopped;
      for (const pid_t pid : holders) {
        detail::JudgedProcess process(detail::seeProcess(pid));
        if (pid != ::getpid() && process.held() &&
            (detail::opens(pid, lockFile) || detail::flockHolder(lockFile) == pid) && detail::processStopped(pid) &&
            process.alive())
          stopped.push_back(std::move(process));
      }
      std::vector<pid_t> judged;
      for (const auto& process : stopped) judged.push_back(process.pid());
      const std::string names = processNames(judged);
      for (const auto& process : stopped) process.signal(SIGKILL);
      ended.insert(ended.end(), judged.begin(), judged.end());
      waitUntil([&] { return lock.acquire(installDir, kInstallLock, &error) || !lock.heldElsewhere(); },
                std::chrono::milliseconds(5000), std::chrono::milliseconds(50));
      if (!lock.held()) {
        if (marked) say(lockFile.string() + " is still held after " + names + ", stopped, was ended");
        return false;
      }
      ApplyLog log(installDir / kApplyLog);
      log.line("--- " + lockFile.string() + " was held by " + names + ", stopped for " +
               secondsText(kStoppedHolderWait) + ": ended it");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ApplyLog log(installDir / kApplyLog);
  const bool repaired = repairLocked(installDir, log, dataDir, endedCores);
  // The guard's links go with the apply they served: no guard runs while we hold its lock.
  removeTreeQuietly(installDir / kKeptDir);
  return repaired || !ended.empty();
}

bool UpdateInstaller::serveAgain(const fs::path& installDir, const EndedCore& core,
                                 const std::vector<std::string>& arguments, std::string* said) {
  ApplyLog log(installDir / kApplyLog);
  const fs::path lockFile = core.dataDir / kDataFolderLock;
  if (detail::flockHolder(lockFile) != 0) {
    *said = "--- after the repair, a core holds " + core.dataDir.string() + " again";
    log.line(*said);
    return true;
  }
  std::vector<std::string> argv{(installDir / "qm-vodevuva").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int status = -1;
  const int err = pf::spawnDetachedWait(argv, static_cast<int>(ApplyOptions().startWindow.count()), &status);
  if (err == 0 && status < 0) {
    *said = "--- after the repair, the installed core serves " + core.dataDir.string() +
            " again in place of the refused release's core it ended";
  } else {
    // Another start may have taken the folder first.
    const bool held = detail::flockHolder(lockFile) != 0;
    *said = "--- after the repair, the installed core " +
            (held ? "did not start for " + core.dataDir.string() + ": a core holds it"
                  : "could not serve " + core.dataDir.string() + " again (" +
                        (err != 0 ? std::generic_category().message(err)
                                  : "it exited with status " + std::to_string(status) + " at its start") +
                        "): start it by hand");
  }
  log.line(*said);
  return err == 0 && status < 0;
}

namespace {

// The last lines of the apply log, read without following a link or blocking; "" when there is none.
std::string applyLogTail(const fs::path& installDir) {
  constexpr off_t kTail = 64 * 1024;
  pf::fdio::UniqueFd fd(::open((installDir / kApplyLog).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace

std::string UpdateInstaller::describeInterruptedApply(const fs::path& installDir, const fs::path& dataDir) {
  const ApplyMarker marker = readMarker(installDir);
  if (marker.present) {
    const std::int64_t holder = detail::flockHolder(installDir / kInstallLock);
    if (holder != 0 && (holder < 0 || (processAlive(holder) && !detail::processStopped(static_cast<pid_t>(holder)))))
      return "an update is being applied in " + installDir.string();
    if (!marker.intact)
      return "the apply marker " + (installDir / kApplyMarker).string() + " is damaged (" + marker.damage +
             "): the next start removes it and puts nothing back";
    if (provenInstall(dataDir, installDir))
      return "the apply marker " + (installDir / kApplyMarker).string() +
             " is left by an apply whose release was proven: the next start removes it and the release stays";
    return "an update was cut short and waits to be repaired (it had set aside " + joined(marker.replaced) +
           "): the next start that serves ends what of that release runs, puts back the previous programs and "
           "serves with them";
  }
  // What the last start's repair did, while no apply came after it.
  const std::string tail = applyLogTail(installDir);
  std::string said;
  std::istringstream lines(tail);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("--- apply start:") != std::string::npos) said.clear();
    for (const char* outcome : {"--- repair ", "--- an update was cut short", "--- the apply marker "})
      if (line.find(outcome) != std::string::npos) said = line;
    // What became of the cores the last repair ended goes with it.
    if (!said.empty() && line.find("--- after the repair, ") != std::string::npos) said += "\n" + line;
  }
  return said.empty() ? said : "last repair: " + said;
}

int UpdateInstaller::runApply(const fs::path& stagedDir, const fs::path& installDir, const std::string& relaunchTarget,
                              std::int64_t waitPid, const ApplyOptions& options) {
  // The guard hands us its log: the release we start never gets it, by name or inherited.
  int handed = -1;
  if (const char* fd = std::getenv(kLogVariable)) {
    const int n = std::atoi(fd);
    struct stat st {};
    const int flags = n > 2 ? ::fcntl(n, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(n, &st) == 0 && S_ISREG(st.st_mode) &&
        ::fcntl(n, F_SETFD, FD_CLOEXEC) == 0)
      handed = n;
    ::unsetenv(kLogVariable);
  }
  std::unique_ptr<ApplyLog> logHolder =
      handed >= 0 ? std::make_unique<ApplyLog>(handed) : std::make_unique<ApplyLog>(installDir / kApplyLog);
  ApplyLog& log = *logHolder;
  log.line("--- apply start: staged=" + stagedDir.string() + " install=" + installDir.string());
  // Ours and the guard's (taken now), not the cores' we start.
  (void)applyId();
  ::unsetenv(kApplyIdVariable);
  // The guard that runs us is our parent: once it has gone, nothing would undo what we
  // replace, so nothing is.
  pid_t guard = ::getppid();
  const bool guarded = std::getenv(kGuardVariable) != nullptr;
  if (const char* named = std::getenv(kGuardVariable)) {
    guard = static_cast<pid_t>(std::atol(named));
    // Not handed on to the cores we start.
    ::unsetenv(kGuardVariable);
  }
  auto guardGone = [guard] { return guard > 1 && ::getppid() != guard; };
  const detail::JudgedProcess oldCore(detail::seeProcess(static_cast<pid_t>(waitPid)));
  // Two applies on one install would set aside each other's programs.
  pf::DirectoryLock installLock;
  if (!lockInstall(installLock, installDir, std::chrono::milliseconds(0), options.pollEvery)) {
    log.line(installLock.heldElsewhere() ? "another apply is under way in " + installDir.string() + ": nothing replaced"
                                         : "cannot lock " + (installDir / kInstallLock).string() + ": nothing replaced");
    log.line("--- apply FAILED (install left on the previous version)");
    removeStaging(stagedDir, &log);
    return 1;
  }
  repairLocked(installDir, log, options.dataDir);

  // The old core lets go of its data folder only as it ends: the new one could not take it
  // before. Waited for as long as its stop takes, within a bound; a core of ours that will not
  // stop is ended, one we do not know is left alone with the install unchanged.
  const fs::path lockFile = options.dataDir.empty() ? fs::path() : options.dataDir / kDataFolderLock;
  auto oldCoreGone = [&] { return !processAlive(waitPid) && (lockFile.empty() || detail::flockHolder(lockFile) == 0); };
  // Without its guard: the previous core serves on, or, once it has handed over, its programs
  // (still all in place) start again.
  auto withoutGuard = [&] {
    log.line("the guard of this apply has gone: nothing replaced");
    removeStaging(stagedDir, &log);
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
      // The core we were told of, held from our start: never a process that took its number.
      if (oldCore.alive() && (holder == 0 || holder == waitPid) && !guardGone()) {
        oldCore.signal(SIGKILL);
        log.line("the previous core did not stop within " + secondsText(options.waitForExit) + ": ended it");
        waitUntil(oldCoreGone, std::chrono::milliseconds(10000), options.pollEvery);
      }
      if (!oldCoreGone()) {
        log.line("another core (" + std::to_string(detail::flockHolder(lockFile)) + ") holds " +
                 options.dataDir.string() + ": nothing replaced");
        log.line("--- apply FAILED (install left on the previous version)");
        removeStaging(stagedDir, &log);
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
  std::string backupWhy;
  // What kept it from being made, not that it is missing after.
  if (::mkdir(backup.c_str(), 0700) != 0 && errno != EEXIST)
    backupWhy = backup.string() + " cannot be made: " + writeError(errno, installDir);
  pf::fdio::UniqueFd backupFd(backupWhy.empty() ? openBackup(installDir, &backupWhy) : -1);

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
      // First the room the copy took: on a full disk the log line would not fit either.
      removeFileQuietly(fresh);
      log.line("copy failed for " + name + ": " + copyWhy);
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
  if (!failed && relaunchTarget.empty()) {
    // Nothing to start: the programs in place are the whole of this apply.
    log.line("--- apply ok");
  } else if (!failed) {
    log.line("installed every program; starting the new core");
  } else {
    log.line("rolling back");
    const bool back = restoreFromBackup(installDir, replaced, log);
    pf::removeFileDurable(installDir / kApplyMarker);
    log.line(back ? "--- apply FAILED (install left on the previous version)"
                  : "--- apply FAILED, rollback FAILED (tried to put back " + joined(replaced) + " from " +
                        backup.string() + ")");
    result = 1;
  }
  removeStaging(stagedDir, &log);
  if (relaunchTarget.empty()) {
    // Nothing to prove it with: the programs are in place, which is all this apply can say.
    pf::removeFileDurable(installDir / kApplyMarker);
    return result;
  }

  std::string version, why;
  if (startAndProve(relaunchTarget, options, !failed, failed ? "previous" : "new", log, &version, &why)) {
    if (!failed) {
      log.line("--- apply ok");
      // A guard watches the new core on: until it has, the marker is what undoes the apply
      // should the guard be killed.
      if (!guarded) pf::removeFileDurable(installDir / kApplyMarker);
    }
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

}  // namespace qm
