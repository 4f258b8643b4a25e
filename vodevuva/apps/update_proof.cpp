#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "apps/update_hand_over.h"
#include "apps/update_processes.h"
#include "platform/fd_io.h"
#include "platform/process.h"

// Whether a core serves, proven by the process holding the data folder, and the ending of what
// a refused release started.
namespace qm::hand_over {

using detail::processAlive;

namespace {

// The processes running a program of the install that the apply set aside and that differs
// from its backup now: the release being refused. Each held before it is judged.
std::vector<detail::JudgedProcess> refusedReleaseProcesses(const fs::path& installDir,
                                                           const std::vector<std::string>& replaced) {
  std::vector<std::pair<dev_t, ino_t>> refused;
  std::string why;
  // The backup itself, never where a link at its name leads. Without it nothing can be put back
  // nor told apart: the programs installed now stay, and so do the processes running them.
  pf::fdio::UniqueFd backup(openBackup(installDir, &why));
  if (!backup.valid()) return {};
  for (const auto& name : replaced) {
    struct stat now {}, before {};
    if (::stat((installDir / name).c_str(), &now) != 0) continue;
    if (::fstatat(backup.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
        before.st_dev == now.st_dev && before.st_ino == now.st_ino)
      continue;
    refused.emplace_back(now.st_dev, now.st_ino);
  }
  std::vector<detail::JudgedProcess> found;
  if (refused.empty()) return found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == ::getpid()) continue;
    detail::JudgedProcess process(detail::seeProcess(pid));
    struct stat exe {};
    // The program it runs, also when that file has since been replaced.
    if (!process.held() || ::stat((it->path() / "exe").c_str(), &exe) != 0) continue;
    const bool runsRefused = std::any_of(refused.begin(), refused.end(), [&](const auto& id) {
      return exe.st_dev == id.first && exe.st_ino == id.second;
    });
    if (runsRefused && process.alive()) found.push_back(std::move(process));
  }
  return found;
}

// The data folder `pid` holds (the folder of the data lock it has) and the arguments it runs
// with; false when it holds none.
bool heldFolder(pid_t pid, EndedCore* core) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(it->path(), linkError);
    if (linkError || target.filename() != kDataFolderLock || detail::flockHolder(target) != pid) continue;
    std::string text;
    if (!pf::fdio::readSmallFile(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), text, 64 * 1024)) return false;
    core->dataDir = target.parent_path();
    core->arguments.clear();
    // NUL-separated, the program first.
    std::size_t at = text.find('\0');
    while (at != std::string::npos && at + 1 < text.size()) {
      const std::size_t next = text.find('\0', at + 1);
      core->arguments.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
    return true;
  }
  return false;
}

}  // namespace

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
  std::vector<std::pair<detail::JudgedProcess, std::string>> ours;
  for (const pid_t pid : holders) {
    if (pid == ::getpid()) continue;
    // Held, then judged: still a holder, and of this hand-over.
    detail::JudgedProcess process(detail::seeProcess(pid));
    if (!process.held() || !(detail::opens(pid, lockFile) || detail::flockHolder(lockFile) == pid)) continue;
    const bool of = std::find(below.begin(), below.end(), pid) != below.end() || detail::runsProgramOf(pid, installDir);
    const std::string name = detail::processName(pid);
    if (!process.alive()) continue;
    if (of)
      ours.emplace_back(std::move(process), name);
    else
      log.line("the data folder is held by " + name + ", which is not of this install: left alone");
  }
  if (ours.empty()) return;
  auto gone = [&] {
    for (const auto& holder : ours)
      if (holder.first.alive()) return false;
    return true;
  };
  for (const auto& holder : ours) holder.first.signal(SIGTERM);
  const bool ended = waitUntil(gone, options.endGrace, options.pollEvery);
  if (!ended) {
    for (const auto& holder : ours) holder.first.signal(SIGKILL);
    waitUntil(gone, std::chrono::milliseconds(10000), options.pollEvery);
  }
  for (const auto& [process, name] : ours)
    log.line((process.alive() ? "could not end " : ended ? "ended " : "killed ") + name + ", which held the data folder");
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
void endRefusedProcesses(const ApplyOptions& options, ApplyLog& log, pid_t spare) {
  const int ended = detail::endDescendants(options.endGrace, options.pollEvery, spare);
  if (ended > 0) log.line("ended " + std::to_string(ended) + " process(es) the refused release started");
}

// Every process of the release being refused is asked to end, then made to, before its
// programs are taken away: none of them may keep the data folder.
void endRefusedRelease(const fs::path& installDir, const std::vector<std::string>& replaced,
                       std::chrono::milliseconds grace, std::chrono::milliseconds pollEvery, ApplyLog& log,
                       std::vector<EndedCore>* cores) {
  std::vector<detail::JudgedProcess> processes = refusedReleaseProcesses(installDir, replaced);
  if (processes.empty()) return;
  for (const auto& process : processes) {
    EndedCore core;
    if (cores != nullptr && heldFolder(process.pid(), &core) && process.alive()) cores->push_back(std::move(core));
  }
  const std::size_t count = processes.size();
  for (const auto& process : processes) process.signal(SIGTERM);
  auto gone = [&] {
    return std::none_of(processes.begin(), processes.end(), [](const auto& process) { return process.alive(); });
  };
  if (!waitUntil(gone, grace, pollEvery)) {
    // Those it started meanwhile too.
    for (auto& process : refusedReleaseProcesses(installDir, replaced)) processes.push_back(std::move(process));
    for (const auto& process : processes) process.signal(SIGKILL);
    waitUntil(gone, std::chrono::milliseconds(10000), pollEvery);
  }
  log.line("ended " + std::to_string(count) + " process(es) of the refused release");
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

}  // namespace qm::hand_over
