#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/update_hand_over.h"
#include "apps/update_installer.h"
#include "apps/update_processes.h"
#include "platform/atomic_file.h"
#include "platform/dir_lock.h"

// The installed version's watch over a hand-over to a release.
namespace qm {

using namespace hand_over;
using detail::processAlive;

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
