#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/update_installer.h"
#include "browser/browser_runtime.h"
#include "core/account_console.h"
#include "core/cli.h"
#include "core/core_log.h"
#include "core/services.h"
#include "foundation/config.h"
#include "foundation/subprocess.h"
#include "platform/confined_world.h"
#include "foundation/log.h"
#include "foundation/properties.h"
#include "platform/dir_lock.h"
#include "platform/own_folders.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "platform/stop_signals.h"
#include "platform/unix_socket.h"
#include "platform/world_cgroup.h"
#include "protocol/envelope.h"
#include "protocol/framing.h"
#include "protocol/socket_path.h"

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Why the data folder could not be taken: one that is a file is said as such, with what to do.
std::string dataFolderProblem(const std::filesystem::path& dir, const std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return "数据目录 " + dir.string() +
           " 是一个文件，不是文件夹：Vodevuva 的设置与记录都存放在这个文件夹里。请把这个文件移走或改名（不要删除，其中可能有你要的内容），"
           "或用 --data-dir 指定另一个文件夹，然后再启动。\n";
  return error + "\n";
}

// Asks the core on this user's socket for its status: the update helper's proof that a core it
// started serves. Bounded, as the core may be stuck.
bool coreAnswersStatus(qm::StatusAnswer* answer, std::string* why) {
  constexpr int kAnswerMs = 5000;
  constexpr std::size_t kMaxLine = std::size_t{4} << 20;
  int cause = 0;
  const int fd = qm::pf::connectUnixSocket(qm::defaultIpcPipeName(), why, &cause);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { qm::pf::closeSocket(fd); }
  } closer{fd};
  // Which process answers: the proof holds only when it is the one holding the data folder.
  long peer = -1;
  qm::pf::peerInConfinedWorld(fd, &peer);
  answer->pid = peer;
  const std::string id = "update-proof-" + std::to_string(::getpid());
  const std::string line = qm::ipc::requestLine(id, "status", nlohmann::json::object()) + "\n";
  if (!qm::pf::sendAll(fd, line.data(), line.size())) {
    *why = "the status request could not be sent";
    return false;
  }
  qm::ipc::LineReader lines(kMaxLine);
  char buffer[65536];
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || qm::pf::waitReadable(fd, static_cast<int>(left.count())) <= 0) {
      *why = "no answer to status";
      return false;
    }
    const long n = qm::pf::receiveSome(fd, buffer, sizeof buffer);
    if (n <= 0) {
      *why = "the core closed the connection before answering status";
      return false;
    }
    lines.append(buffer, static_cast<std::size_t>(n));
    for (auto next = lines.next(text); next != qm::ipc::LineReader::Next::More; next = lines.next(text)) {
      if (next == qm::ipc::LineReader::Next::TooLong) {
        *why = "the status answer is too long";
        return false;
      }
      try {
        const nlohmann::json reply = qm::ipc::parseLine(text);
        if (!reply.is_object() || reply.value("id", nlohmann::json()) != id) continue;  // an event
        if (!reply.value("ok", false)) {
          *why = "status answered with an error";
          return false;
        }
        const auto result = reply.find("result");
        if (result != reply.end() && result->is_object()) answer->version = result->value("version", std::string());
        return true;
      } catch (const std::exception&) {
        continue;  // not ours to read; ours comes or the time runs out
      }
    }
  }
}

int serve(qm::pf::DirectoryLock& lock, const qm::Settings& effective, std::filesystem::path dataDir,
          const std::string& accountSite, const std::vector<std::string>& args, bool logFile) {
  std::string error;
  // A serving core holds its folders from its start, made if need be (see main).
  if (!qm::pf::ownFolders().held("data")) {
    if (auto held = qm::pf::ownFolders().hold("data", dataDir, true, &error)) dataDir = held->real;
  }
  // The key folder exists from the start, so it is protected even before anything is sealed.
  if (!qm::secret::holdKeyFolder(true, &error)) print("warning: cannot make the key folder: " + error + "\n");
  // Two cores on one data directory would write the same journals.
  if (!lock.acquire(dataDir, qm::kDataFolderLock, &error)) {
    print(dataFolderProblem(dataDir, error));
    return 1;
  }
  // Only the core holding the lock writes the file; one that lost the race said so above.
  std::shared_ptr<qm::LogFileTurnover> turnover;
  // A core started by the window has no terminal: standard output and error go to the log file
  // in the data directory instead, appended.
  if (logFile) {
    auto file = std::make_shared<qm::LogFileTurnover>(dataDir / qm::kCoreLogFile, qm::kCoreLogFileBytes,
                                                      std::vector<int>{STDOUT_FILENO, STDERR_FILENO});
    if (file->start(&error))
      turnover = std::move(file);
    else
      print("warning: " + error + "\n");
  }
  if (!effective.standalone() && effective.vodevuvaToken.empty()) print(qm::serveWaitingText());
  qm::installCoreLog(turnover);
  // Orphans of what we start (a daemon whose supervisor was killed) come back to us and end with
  // their owner, instead of living on under init.
  qm::pf::becomeChildSubreaper();
  // ... and those that end are reaped at once, not left as zombies while we serve.
  qm::pf::OrphanReaper orphans;
  qm::sweepLeftPrivateTemps();
  // The worlds of an earlier core on this folder that was killed end before ours begin; ours are
  // known to run for as long as we hold our lock, which a clean stop gives up.
  const std::filesystem::path locks = dataDir / qm::pf::kCoreLocksFolder;
  if (!qm::pf::holdCoreInstance(locks, &error))
    qm::logLine(qm::LogLevel::Warn, "cannot mark this core as running, so no world is made until it can be: " + error);
  struct LockRelease {
    ~LockRelease() {
      if (std::string why; !qm::pf::releaseCoreInstance(&why))
        qm::logLine(qm::LogLevel::Warn, "kept this core's lock for the next start to end what is left: " + why);
    }
  } lockRelease;
  const qm::pf::EndedCores ended = qm::pf::endWorldsOfEndedCores(locks);
  if (ended.killed > 0)
    qm::logLine(qm::LogLevel::Info, "ended the worlds of " + std::to_string(ended.killed) + " cores that were killed");
  if (ended.gone > 0)
    qm::logLine(qm::LogLevel::Info, "removed the locks of " + std::to_string(ended.gone) +
                                        " cores that ended without stopping; nothing of theirs was left running");
  for (const std::string& left : ended.left)
    qm::logLine(qm::LogLevel::Warn, "left the lock " + left + "; it ends nothing here: delete it once its core is known to be gone");
  qm::CoreOptions options;
  options.accountSiteUrl = accountSite;
  options.updates.checkThread = true;
  // Without a display the tray program cannot start, so an update brings back this core.
  if (!qm::displayAvailable()) options.updates.relaunch = qm::UpdateRelaunch{true, qm::servingArguments(args), {}};
  auto services = qm::buildServices(effective, dataDir, options);
  qm::VodevuvaCore& core = *services->core;
  if (!core.startIpc(&error)) {
    std::fprintf(stdout, "warning: local IPC unavailable (%s)\n", error.c_str());
    std::fflush(stdout);
  }
  services->startUpkeep();
  qm::pf::StopSignalWaiter signals([&core](int) {
    print("\nshutting down...\n");
    core.stop();
  });
  core.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qm::pf::blockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  // At once, while this is the only thread: from here on no other process sees the token.
  qm::hideTokenArguments(argc, argv);
  qm::CommandLine cl = qm::parseCommandLine(args);
  if (!cl.probeRelease.empty())
    return qm::UpdateInstaller::runProbe(cl.probeRelease, qm::kSupervisorProbeLimit);
  if (cl.applyUpdate) {
    const auto& a = cl.applyUpdateArgs;
    // The core that started us passes its pid, so nothing is replaced while it still runs.
    const std::int64_t waitPid = a.size() > 3 ? std::strtoll(a[3].c_str(), nullptr, 10) : 0;
    qm::ApplyOptions options;
    if (a.size() > 4) options.relaunchArgs.assign(a.begin() + 4, a.end());
    // The data folder the cores lock: the one they are started with.
    for (std::size_t i = 0; i + 1 < options.relaunchArgs.size(); ++i)
      if (options.relaunchArgs[i] == "--data-dir") options.dataDir = options.relaunchArgs[i + 1];
    if (options.dataDir.empty() && !a[2].empty()) options.dataDir = qm::defaultDataDir();
    options.answersStatus = coreAnswersStatus;
    options.releaseSha256 = cl.applyReleaseSha256;
    options.releaseVersion = cl.applyReleaseVersion;
    // Every orphan of what the hand-over starts comes to us, so that a refused release can be
    // ended whole, whatever sessions or groups its processes made.
    qm::pf::becomeChildSubreaper();
    if (cl.applyGuard)
      return qm::UpdateInstaller::guardApply(a[0], a[1], a[2], waitPid, cl.handOverDeadlineMs, options);
    return qm::UpdateInstaller::runApply(a[0], a[1], a[2], waitPid, options);
  }
  if (cl.exit) {
    print(cl.output);
    return cl.exitCode;
  }
  if (cl.overlay.gatewayUrl != qm::Settings().gatewayUrl) {
    std::string problem;
    cl.overlay.gatewayUrl = qm::normalizeGatewayUrl(cl.overlay.gatewayUrl, &problem);
    if (cl.overlay.gatewayUrl.empty()) {
      print("invalid --gateway: " + problem + "\n");
      return 2;
    }
  }
  if (std::string error; !qm::readGivenToken(
          cl, [] { return qm::standardConsole().read(::isatty(STDIN_FILENO) ? "executor token: " : "", true); }, &error)) {
    print(error + "\n");
    return 2;
  }
  // The core's folders are opened once, where their names lead now, and reached by their real
  // paths from then on: a link on the way that is swapped later changes nothing this run reads,
  // writes or seals with.
  std::filesystem::path dataDir = cl.dataDir.empty() ? qm::defaultDataDir() : cl.dataDir;
  if (auto held = qm::pf::ownFolders().hold("data", dataDir, false)) dataDir = held->real;
  qm::secret::holdKeyFolder(false);
  // Nothing is sealed under a key that did not seal what this core stored.
  if (const std::string refused = qm::judgeSealingKey(dataDir); !refused.empty())
    qm::logLine(qm::LogLevel::Warn, refused);
  qm::ConfigStore store(dataDir);
  if (cl.installBrowserRuntime) {
    qm::BrowserRuntimeService runtime(dataDir, qm::UpdateInstaller::executableDirectory());
    const qm::BrowserRuntimeInstallResult result = runtime.installEvergreen();
    if (result.ok) {
      print("Chromium ready: " + result.info.version + "\n");
      return 0;
    }
    print("browser runtime install failed [" + result.code + "]: " + result.message + "\n");
    print(std::string("install by hand: ") + qm::kBrowserRuntimeInstallCommand + "\n");
    return 1;
  }
  // A look (a --status that saves nothing) writes nothing in the data folder: no tidy, no node
  // id made, no damaged file set aside; it says what a start would do instead.
  const bool look = cl.status && !cl.save && !cl.registerAccount && !cl.loginPassword && !cl.login;
  if (!look) store.tidy();
  const std::filesystem::path installDir = qm::UpdateInstaller::executableDirectory();
  // An update cut short that could not be undone is said at every start and in the status.
  std::string updateProblem;
  // A report looks and changes nothing: what an apply left is repaired by a start that serves.
  if (cl.status) {
    updateProblem = qm::UpdateInstaller::describeInterruptedApply(installDir, dataDir);
  } else if (std::vector<qm::EndedCore> ended;
             qm::UpdateInstaller::repairInterruptedApply(installDir, &updateProblem, dataDir, &ended)) {
    // No data folder is left without the core the repair ended: the installed core serves it
    // again, unless it is this start's own and this start is sure to serve it.
    const bool serves = cl.serve || !cl.overlay.vodevuvaToken.empty();
    for (const qm::EndedCore& core : ended) {
      std::error_code ec;
      if (serves && std::filesystem::equivalent(core.dataDir, dataDir, ec)) continue;
      std::string said;
      qm::UpdateInstaller::serveAgain(installDir, core, qm::servingArguments(core.arguments), &said);
    }
    if (const std::string did = qm::UpdateInstaller::describeInterruptedApply(installDir, dataDir); !did.empty())
      print("update: " + did + "\n");
    // We may be the release the repair refused (our program was put back over, so it has no
    // name left): the previous core takes our place.
    struct stat self {}, installed {};
    const std::filesystem::path core = installDir / "qm-vodevuva";
    if (::stat("/proc/self/exe", &self) == 0 && self.st_nlink == 0 && ::stat(core.c_str(), &installed) == 0 &&
        (self.st_ino != installed.st_ino || self.st_dev != installed.st_dev)) {
      std::vector<char*> again{const_cast<char*>(core.c_str())};
      for (auto& arg : args) again.push_back(arg.data());
      again.push_back(nullptr);
      ::execv(core.c_str(), again.data());
      print("cannot start the previous version after an interrupted update was undone\n");
      return 1;
    }
  }
  if (!updateProblem.empty() && !cl.status) qm::logLine(qm::LogLevel::Warn, updateProblem);
  // A core serving this folder keeps its settings in memory and writes them back on its next
  // save: what we wrote now would be lost then. So a run that saves takes the folder first and
  // refuses, before anything is written, while another core has it.
  qm::pf::DirectoryLock lock;
  if (cl.save || cl.registerAccount || cl.loginPassword || cl.login) {
    std::string error;
    if (!lock.acquire(dataDir, "vodevuva.lock", &error)) {
      print(lock.heldElsewhere() ? qm::coreRunningText(dataDir) : "cannot save settings: " + dataFolderProblem(dataDir, error));
      return 1;
    }
  }
  qm::Settings effective = qm::applyOverlay(look ? store.look() : store.load(), cl);
  if (look && effective.nodeId.empty()) effective.nodeId = "(none yet: the next start makes one)";
  // A gateway given by hand is the user's own for this run, whatever the settings file could not say.
  if (cl.overlay.gatewayUrl != qm::Settings().gatewayUrl) store.gatewayGiven();
  if (cl.registerAccount || cl.loginPassword || cl.login) {
    // Ctrl+C ends a sign-in at once, with the terminal's echo back on should a hidden prompt
    // have it off; what the sign-in saved it saved whole.
    termios terminal{};
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &terminal) == 0;
    qm::pf::StopSignalWaiter signals([&terminal, tty](int) {
      if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
      print("\nshutting down...\n");
      std::_Exit(130);
    });
    if (auto code = qm::runAccountMode(cl, effective, store, dataDir, qm::standardConsole())) return *code;
  } else if (cl.save) {
    std::string error;
    if (!store.save(effective, &error, !cl.overlay.vodevuvaToken.empty())) {
      print("failed to save settings: " + error + "\n");
      return 1;
    }
    print("settings saved to " + dataDir.string() + "\n");
  }
  if (cl.status) {
    // Read as stored, without the model service: a report writes nothing.
    const auto stored = qm::loadJavaProperties(dataDir / "model-config.properties");
    const auto value = [&stored](const char* key) {
      auto it = stored.find(key);
      return it == stored.end() ? std::string() : it->second;
    };
    qm::StatusModel model;
    model.source = value("source").empty() ? "REMOTE_API" : value("source");
    model.name = model.source == "GATEWAY_SHARED" ? value("localModelId") : value("model");
    model.baseUrl = value("baseUrl");
    print(qm::statusText(dataDir, effective, model, store.tokenProblem()));
    // What keeps the link shut or a secret closed, said where the settings are looked at.
    if (const std::string why = store.linkRefusal(); !why.empty()) print("settings : " + why + "\n");
    if (const std::string note = store.identityNote(); !note.empty()) print("identity : " + note + "\n");
    if (const std::string why = qm::secret::keyRefusal(); !why.empty()) print("key      : " + why + "\n");
    const qm::BrowserRuntimeInfo runtime =
        qm::BrowserRuntimeService(dataDir, qm::UpdateInstaller::executableDirectory()).snapshot();
    print("browser  : " + runtime.code + (runtime.version.empty() ? "" : " / " + runtime.version) + "\n");
    if (!updateProblem.empty()) print("update   : " + updateProblem + "\n");
    return 0;
  }
  if (effective.vodevuvaToken.empty() && !cl.serve) {
    print(qm::noTokenText());
    return 2;
  }
  return serve(lock, effective, dataDir, cl.publicUrl, args, cl.logFile);
}
