#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/quiet_remove.h"
#include "apps/update.h"
#include "apps/update_hand_over.h"
#include "apps/update_installer.h"
#include "apps/update_processes.h"
#include "platform/atomic_file.h"
#include "platform/dir_lock.h"
#include "platform/fd_io.h"

// The installed version's watch over a hand-over to a release.
namespace qm {

using namespace hand_over;
using apps::removeFileQuietly;
using apps::removeTreeQuietly;
using detail::processAlive;

namespace {

bool isAt(int folder, const std::string& name, const std::pair<dev_t, ino_t>& id) {
  struct stat st {};
  return folder >= 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == id.first && st.st_ino == id.second;
}

// The guard's own way back to the programs it watches over: links to them in a folder of its own,
// held open, and a descriptor on each, so that a release that takes away the backup, or the
// links too, still leaves the files to put back.
class KeptPrograms {
 public:
  // `links`: false while another apply is under way, whose guard's links stay as they are.
  KeptPrograms(const fs::path& installDir, const ProgramIds& before, bool links)
      : installDir_(installDir), keep_(!links) {
    const fs::path dir = installDir / kKeptDir;
    if (links) removeTreeQuietly(dir);
    if (links && ::mkdir(dir.c_str(), 0700) == 0)
      dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const auto& [name, id] : before) {
      pf::fdio::UniqueFd fd(::open((installDir / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second) continue;
      // The very file opened, whatever its name leads to by now.
      if (dir_.valid())
        ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(), dir_.get(), name.c_str(),
                 AT_SYMLINK_FOLLOW);
      files_.emplace_back(name, std::make_pair(std::move(fd), static_cast<mode_t>(st.st_mode & 07777)));
    }
  }
  ~KeptPrograms() {
    if (!keep_) removeTreeQuietly(installDir_ / kKeptDir);
  }
  KeptPrograms(const KeptPrograms&) = delete;
  KeptPrograms& operator=(const KeptPrograms&) = delete;
  // Left for the next start's repair.
  void keep() { keep_ = true; }

  // Each program of `before` that another file stands in for goes back: from the backup or our
  // links by a rename, which needs no room, else from our descriptor. True when every one is
  // back; the names put back in *put.
  bool putBack(const ProgramIds& before, std::vector<std::string>* put, ApplyLog& log) {
    pf::fdio::UniqueFd install(::open(installDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!install.valid()) {
      log.line("rollback: " + installDir_.string() + " cannot be read");
      return false;
    }
    std::string why;
    pf::fdio::UniqueFd backup(openBackup(installDir_, &why));
    bool all = true;
    for (const auto& [name, id] : before) {
      if (isAt(install.get(), name, id)) continue;
      bool back = false;
      for (const int folder : {backup.get(), dir_.get()})
        if (isAt(folder, name, id) && ::renameat(folder, name.c_str(), install.get(), name.c_str()) == 0) {
          back = true;
          break;
        }
      const auto held = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == name; });
      if (!back && held != files_.end()) {
        const std::string fresh = "." + name + kTempSuffix;
        removeFileQuietly(installDir_ / fresh);
        const int fd = held->second.first.get();
        std::string copyWhy;
        // A name left elsewhere is linked again; only a file with none is copied.
        if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), install.get(), fresh.c_str(),
                     AT_SYMLINK_FOLLOW) == 0 ||
            copyFromFd(fd, installDir_ / fresh, held->second.second, installDir_, &copyWhy))
          back = ::renameat(install.get(), fresh.c_str(), install.get(), name.c_str()) == 0;
        if (!back) {
          removeFileQuietly(installDir_ / fresh);
          log.line("rollback failed for " + name + ": " + (copyWhy.empty() ? std::string("it is gone") : copyWhy));
        } else {
          log.line("put back " + name + " from the guard's own descriptor");
        }
      } else if (!back) {
        log.line("rollback: no copy of " + name + " is left");
      }
      if (back)
        put->push_back(name);
      else
        all = false;
    }
    return all;
  }

 private:
  fs::path installDir_;
  pf::fdio::UniqueFd dir_;
  std::vector<std::pair<std::string, std::pair<pf::fdio::UniqueFd, mode_t>>> files_;
  bool keep_ = false;
};

// The hand-over lock, held until the descriptor closes; -1 when it is not had, *elsewhere
// telling whether another guard holds it.
int holdHandOver(const fs::path& installDir, bool* elsewhere) {
  *elsewhere = false;
  const int fd = ::open((installDir / kHandOverLock).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool beforeDeadline(std::int64_t deadlineMs) {
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
  return nowMs + 1000 < deadlineMs;
}

}  // namespace

int UpdateInstaller::guardApply(const fs::path& stagedDir, const fs::path& installDir, const std::string& relaunchTarget,
                                std::int64_t waitPid, std::int64_t handOverDeadlineMs, const ApplyOptions& options) {
  // The log is ours: the helper writes to the descriptor we hand it, and nothing it starts gets one.
  ApplyLog log(installDir / kApplyLog);
  const fs::path lockFile = options.dataDir.empty() ? fs::path() : options.dataDir / kDataFolderLock;
  const bool checked = !relaunchTarget.empty() && !lockFile.empty() && options.answersStatus;
  std::string version, why;
  auto serves = [&] { return holderAnswers(lockFile, options, &version, &why); };
  bool anotherHandOver = false;
  pf::fdio::UniqueFd handOver(holdHandOver(installDir, &anotherHandOver));
  if (anotherHandOver) {
    // Another core's release is being applied here: ours waits for no one. The core that
    // handed over serves on while it still waits for us, else it starts again once that
    // hand-over is over.
    removeStaging(stagedDir, &log);
    if (processAlive(waitPid) && beforeDeadline(handOverDeadlineMs)) {
      log.line("another update is being applied in " + installDir.string() +
               ": this one is not started; the core that handed over serves on");
      return 1;
    }
    log.line("another update is being applied in " + installDir.string() +
             ": this one is not started; the installed core starts again once it is over");
    waitUntil([&] { return !processAlive(waitPid); }, options.waitForExit, options.pollEvery);
    waitUntil([&] { return (handOver = pf::fdio::UniqueFd(holdHandOver(installDir, &anotherHandOver))).valid() ||
                           !anotherHandOver; },
              options.helperLimit + options.settleWindow + options.serveLimit, options.pollEvery);
    if (!checked) return 1;
    if (serves()) {
      log.line("--- a core serves (version " + version + ")");
    } else if (startAndProve(relaunchTarget, options, true, "installed", log, &version, &why)) {
      log.line("--- the installed core serves again (version " + version + ")");
    } else {
      log.line("--- the installed core does not serve: " + why);
    }
    return 1;
  }
  {
    // An apply cut short earlier is undone first: what we keep must be one version's programs.
    // One under way (its guard still watching) is not waited for: our helper finds it and stops.
    pf::DirectoryLock installLock;
    if (readMarker(installDir).present &&
        lockInstall(installLock, installDir, std::chrono::milliseconds(0), options.pollEvery))
      repairLocked(installDir, log, options.dataDir);
  }
  // What serves now: the programs a refused release is undone to, and our own way back to them.
  const ProgramIds before = installedPrograms(installDir);
  KeptPrograms kept(installDir, before, !readMarker(installDir).present);
  std::vector<std::string> argv{(stagedDir / "qm-vodevuva").string(), "--apply-update", stagedDir.string(),
                                installDir.string(), relaunchTarget, std::to_string(waitPid)};
  argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment;
  const std::string guardEntry = std::string(kGuardVariable) + "=";
  const std::string logEntry = std::string(kLogVariable) + "=";
  const std::string idEntry = std::string(kApplyIdVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).rfind(guardEntry, 0) != 0 && std::string_view(*e).rfind(logEntry, 0) != 0 &&
        std::string_view(*e).rfind(idEntry, 0) != 0)
      environment.emplace_back(*e);
  environment.push_back(guardEntry + std::to_string(::getpid()));
  environment.push_back(idEntry + applyId());
  const int logFd = log.fd();
  if (logFd > 2) environment.push_back(logEntry + std::to_string(logFd));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Our own child, so its end is seen at once and its status read; it outlives us should we
  // be killed.
  const pid_t forked = ::fork();
  if (forked < 0) return 126;
  if (forked == 0) {
    // Our blocked stop signals and ignored SIGPIPE would outlive the exec.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The log alone is handed on.
    if (logFd > 2) ::fcntl(logFd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  detail::HeldChild helper(forked);
  const auto started = std::chrono::steady_clock::now();
  auto ended = [&] { return helper.ended(); };
  // A helper that ends at once, while the core that started us still waits for our own start
  // and nothing installed has changed: that core goes on serving when we end now with its
  // status. The second of margin keeps us from ending just as the core gives up waiting. What
  // the helper left running (a fork of its own) ends with it.
  if (waitUntil(ended, options.helperStartWindow, options.pollEvery) && processAlive(waitPid) &&
      beforeDeadline(handOverDeadlineMs)) {
    const int left = detail::endDescendants(options.endGrace, options.pollEvery);
    if (installedPrograms(installDir) == before) {
      if (left > 0)
        log.line("the apply helper ended at its start with status " + std::to_string(helper.code()) + "; ended " +
                 std::to_string(left) + " process(es) it left running; the previous core serves on");
      return helper.code() < 0 ? 1 : helper.code();
    }
  }
  log.line("the apply helper " + std::to_string(helper.pid()) + " runs; watching it");
  // A helper does something useful while the previous core still runs, and while it changes
  // the marker or writes to the apply log (each of its steps and waits is logged, and none of
  // its waits is longer than a core's start); one that does none of these for
  // `idleHelperLimit` is given up, as is one past `helperLimit`. A core that holds the data
  // folder without answering is no sign: that is what a refused release does.
  auto stampOf = [](const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::string("none");
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  auto progressStamp = [&] { return stampOf(installDir / kApplyMarker) + "/" + stampOf(installDir / kApplyLog); };
  std::string lastStamp = progressStamp();
  auto lastSign = std::chrono::steady_clock::now();
  enum class Helper { ENDED, HUNG, IDLE } outcome = Helper::ENDED;
  while (!ended()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - started >= options.helperLimit) {
      outcome = Helper::HUNG;
      break;
    }
    const std::string stamp = progressStamp();
    if (processAlive(waitPid) || stamp != lastStamp) {
      lastSign = now;
      lastStamp = stamp;
    } else if (now - lastSign >= options.idleHelperLimit) {
      outcome = Helper::IDLE;
      break;
    }
    std::this_thread::sleep_for(options.pollEvery);
  }
  int result = 1;
  // Why the release is refused, as the log says it.
  std::string refusal;
  auto refuse = [&](const std::string& line) {
    log.line(line);
    refusal = line;
  };
  if (outcome != Helper::ENDED) {
    helper.signal(SIGKILL);
    while (!ended()) std::this_thread::sleep_for(options.pollEvery);
    refuse(outcome == Helper::HUNG
               ? "the apply helper did not finish within " +
                     secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)) +
                     ": ended it"
               : "the apply helper did nothing for " + secondsText(options.idleHelperLimit) +
                     " after the previous core stopped (the install and its log did not change): ended it");
  } else if (helper.code() < 0) {
    refuse("the apply helper ended; its status could not be read");
  } else if (helper.exited()) {
    result = helper.code();
    if (result != 0) refuse("the apply helper ended with status " + std::to_string(result));
  } else {
    refuse("the apply helper was ended by signal " + std::to_string(helper.code() - 128));
  }
  // The previous core the helper brought back, serving: it and what it runs are left alone.
  // Which program a process runs, also when that file has since been replaced: known, and one
  // of those installed before the hand-over.
  auto runsPrevious = [&](std::int64_t pid, struct stat* exe) {
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe) != 0) return std::make_pair(false, false);
    return std::make_pair(true, std::any_of(before.begin(), before.end(), [&](const auto& program) {
                            return program.second.first == exe->st_dev && program.second.second == exe->st_ino;
                          }));
  };
  auto previousServing = [&]() -> pid_t {
    if (!checked) return 0;
    const std::int64_t holder = detail::flockHolder(lockFile);
    struct stat exe {};
    const bool previous = runsPrevious(holder, &exe).second;
    std::string answered, unused;
    return previous && holderAnswers(lockFile, options, &answered, &unused) ? static_cast<pid_t>(holder) : 0;
  };
  // A hand-over that did not succeed is refused whole: nothing the release started acts on.
  pid_t spared = 0;
  if (result != 0) {
    spared = previousServing();
    endRefusedProcesses(options, log, spared);
  }

  // Whatever became of the helper: the core that handed over is gone, or goes, first.
  if (processAlive(waitPid)) waitUntil([&] { return !processAlive(waitPid); }, options.waitForExit, options.pollEvery);
  // Held to the end: a start meanwhile finds the apply under way, not cut short.
  pf::DirectoryLock installLock;
  if (lockInstall(installLock, installDir, options.helperLimit, options.pollEvery))
    removeUnfinishedCopies(installDir);
  else
    log.line("cannot lock " + (installDir / kInstallLock).string() + "; going on without it");
  // Another process's apply: its programs and its marker are not ours to put back or remove.
  const bool othersApply = !installLock.held() && installLock.heldElsewhere();
  if (result == 0 && !checked) {
    // Nothing to prove it with: the programs in place are all the helper could say.
    if (!othersApply) pf::removeFileDurable(installDir / kApplyMarker);
    return 0;
  }
  // The release's own core: none of the programs it replaced, and of its version where that is
  // known. A release whose core starts the previous one (from the backup, say) proves nothing.
  auto runsRelease = [&](std::int64_t holder) {
    struct stat exe {};
    const auto [known, previous] = runsPrevious(holder, &exe);
    if (!known) {
      why = "the program of the core that answers cannot be read";
      return false;
    }
    if (previous) {
      why = "the core that answers runs " + detail::processName(static_cast<pid_t>(holder)) +
            ", a program of the previous version";
      return false;
    }
    if (!options.releaseVersion.empty() && UpdateService::compareVersions(version, options.releaseVersion) != 0) {
      why = "the core that answers is version " + version + ", not the release's " + options.releaseVersion;
      return false;
    }
    return true;
  };
  if (result == 0) {
    const bool someAnswer =
        serves() || (detail::flockHolder(lockFile) != 0 && waitUntil(serves, options.serveLimit, options.pollEvery));
    const bool proven = someAnswer && runsRelease(detail::flockHolder(lockFile));
    bool settled = proven;
    if (proven) {
      // A core that dies soon after its proof is no better than one that failed it.
      const std::int64_t holder = detail::flockHolder(lockFile);
      log.line("the release's core " + detail::processName(static_cast<pid_t>(holder)) + " serves (version " + version +
               "); watching it for " + secondsText(options.settleWindow));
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
        // Only now is the apply done: until this, the marker undid it at the next start.
        if (!othersApply && readMarker(installDir).present && !pf::removeFileDurable(installDir / kApplyMarker)) {
          const std::string cannot = "cannot remove the apply marker " + (installDir / kApplyMarker).string() + ": " +
                                     std::generic_category().message(errno);
          // Else the next start would take the proven release back.
          std::string error;
          if (!options.dataDir.empty() && recordProven(options.dataDir, installDir, &error))
            log.line(cannot + "; the proof is kept in " + (options.dataDir / kProvenRecord).string() +
                     " for the next start");
          else
            log.line(cannot + (error.empty() ? std::string() : "; the proof cannot be kept either: " + error));
        }
        log.line("--- the new core serves on (version " + version + "), " + secondsText(options.settleWindow) +
                 " after its proof");
        return 0;
      }
      refuse("the new core stopped serving within " + secondsText(options.settleWindow) + " of its proof (" + why +
             "): the release is refused");
    } else if (someAnswer) {
      refuse("the apply helper reported success but the release does not serve (" + why + "): the release is refused");
    } else {
      refuse("the apply helper reported success but no core serves (" + why + "): the release is refused");
    }
    result = 1;
    endRefusedProcesses(options, log);
    endHolders(lockFile, installDir, options, log);
  }
  // Never fetched, installed nor started again by this data folder's core.
  if (!othersApply && !options.releaseSha256.empty() && !options.dataDir.empty()) {
    const RefusedRelease record{options.releaseSha256, options.releaseVersion,
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count(),
                                refusal.empty() ? std::string("the hand-over did not succeed") : refusal};
    std::string error;
    if (recordRefusedRelease(options.dataDir, record, &error))
      log.line("release " + options.releaseVersion + " is remembered as refused");
    else
      log.line("cannot remember release " + options.releaseVersion + " as refused: " + error);
  }
  // Undone to what served before, by renames, whatever the release did to the backup; the marker
  // stays until then, so a guard killed on the way leaves it to the next start.
  std::vector<std::string> put;
  if (othersApply) {
    kept.keep();
    log.line("another apply holds " + (installDir / kInstallLock).string() + ": nothing put back");
  }
  const bool back = othersApply || kept.putBack(before, &put, log);
  std::sort(put.begin(), put.end());
  if (!put.empty()) log.line("--- rolled back to the previous version (" + joined(put) + ")");
  if (!back) {
    // The refused release is never started again: what is installed stays as it is, with the
    // marker and our links for the next start.
    kept.keep();
    endRefusedProcesses(options, log);
    if (checked) endHolders(lockFile, installDir, options, log);
    log.line("--- rollback FAILED: the refused release is left installed and is not started");
    return result;
  }
  if (!othersApply) pf::removeFileDurable(installDir / kApplyMarker);
  if (!checked) return result;
  if (spared != 0 && serves()) {
    log.line("--- the previous core serves on (version " + version + ")");
    return result;
  }
  if (serves()) {
    // Nothing of the release runs any more: a core that serves now is another's start.
    log.line("--- a core serves (version " + version + ")");
    return result;
  }
  // Nothing serves: what the release left and whatever holds the folder without answering go,
  // and the install's programs, now the previous ones, start and are watched as the helper
  // watches a new core.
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
  return result;
}

}  // namespace qm
