#include <fcntl.h>
#include <signal.h>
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

}  // namespace

int UpdateInstaller::guardApply(const fs::path& stagedDir, const fs::path& installDir, const std::string& relaunchTarget,
                                std::int64_t waitPid, std::int64_t handOverDeadlineMs, const ApplyOptions& options) {
  // The log is ours: the helper writes to the descriptor we hand it, and nothing it starts gets one.
  ApplyLog log(installDir / kApplyLog);
  {
    // An apply cut short earlier is undone first: what we keep must be one version's programs.
    // One under way (its guard still watching) is not waited for: our helper finds it and stops.
    pf::DirectoryLock installLock;
    if (readMarker(installDir).present &&
        lockInstall(installLock, installDir, std::chrono::milliseconds(0), options.pollEvery))
      repairLocked(installDir, log);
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
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).rfind(guardEntry, 0) != 0 && std::string_view(*e).rfind(logEntry, 0) != 0)
      environment.emplace_back(*e);
  environment.push_back(guardEntry + std::to_string(::getpid()));
  const int logFd = log.fd();
  if (logFd > 2) environment.push_back(logEntry + std::to_string(logFd));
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
    // The log alone is handed on.
    if (logFd > 2) ::fcntl(logFd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  const auto started = std::chrono::steady_clock::now();
  int wstatus = 0;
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
      if (left > 0)
        log.line("the apply helper ended at its start with status " + std::to_string(code()) + "; ended " +
                 std::to_string(left) + " process(es) it left running; the previous core serves on");
      return code();
    }
  }
  log.line("the apply helper " + std::to_string(helper) + " runs; watching it");
  const fs::path lockFile = options.dataDir.empty() ? fs::path() : options.dataDir / kDataFolderLock;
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
  if (outcome != Helper::ENDED) {
    ::kill(helper, SIGKILL);
    while (!ended()) std::this_thread::sleep_for(options.pollEvery);
    log.line(outcome == Helper::HUNG
                 ? "the apply helper did not finish within " +
                       secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)) +
                       ": ended it"
                 : "the apply helper did nothing for " + secondsText(options.idleHelperLimit) +
                       " after the previous core stopped (the install and its log did not change): ended it");
  } else if (WIFEXITED(wstatus)) {
    result = WEXITSTATUS(wstatus);
    if (result != 0) log.line("the apply helper ended with status " + std::to_string(result));
  } else {
    log.line("the apply helper was ended by signal " + std::to_string(WTERMSIG(wstatus)));
  }
  const bool checked = !relaunchTarget.empty() && !lockFile.empty() && options.answersStatus;
  std::string version, why;
  auto serves = [&] { return holderAnswers(lockFile, options, &version, &why); };
  // The previous core the helper brought back, serving: it and what it runs are left alone.
  auto previousServing = [&]() -> pid_t {
    if (!checked) return 0;
    const std::int64_t holder = detail::flockHolder(lockFile);
    struct stat exe {};
    if (holder <= 0 || ::stat(("/proc/" + std::to_string(holder) + "/exe").c_str(), &exe) != 0) return 0;
    const bool previous = std::any_of(before.begin(), before.end(), [&](const auto& program) {
      return program.second.first == exe.st_dev && program.second.second == exe.st_ino;
    });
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
  if (result == 0 && !checked) {
    // Nothing to prove it with: the programs in place are all the helper could say.
    pf::removeFileDurable(installDir / kApplyMarker);
    return 0;
  }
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
        // Only now is the apply done: until this, the marker undid it at the next start.
        if (readMarker(installDir).present && !pf::removeFileDurable(installDir / kApplyMarker))
          log.line("cannot remove the apply marker " + (installDir / kApplyMarker).string() + ": " +
                   std::generic_category().message(errno));
        log.line("--- the new core serves on (version " + version + "), " + secondsText(options.settleWindow) +
                 " after its proof");
        return 0;
      }
      log.line("the new core stopped serving within " + secondsText(options.settleWindow) + " of its proof (" + why +
               "): the release is refused");
    } else {
      log.line("the apply helper reported success but no core serves (" + why + "): the release is refused");
    }
    result = 1;
    endRefusedProcesses(options, log);
    endHolders(lockFile, installDir, options, log);
  }
  // Undone to what served before, by renames, whatever the release did to the backup; the marker
  // stays until then, so a guard killed on the way leaves it to the next start.
  std::vector<std::string> put;
  const bool back = kept.putBack(before, &put, log);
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
  pf::removeFileDurable(installDir / kApplyMarker);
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
