#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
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
#include "platform/dir_lock.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "platform/stop_signals.h"

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A core started by the window has no terminal: standard output and error go to the log file
// in the data directory instead, appended. A file grown large is first moved aside, replacing
// the one moved aside before.
bool outputToLogFile(const std::filesystem::path& file, std::string* error) {
  if (!qm::pf::makePrivateDirectories(file.parent_path(), error)) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > qm::kCoreLogFileBytes)
    ::rename(file.c_str(), (file.string() + ".1").c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = "cannot open the log file " + file.string();
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  if (!moved) *error = "cannot write the output to " + file.string();
  return moved;
}

int serve(const qm::Settings& effective, const std::filesystem::path& dataDir, const std::string& accountSite,
          const std::vector<std::string>& args, bool logFile) {
  // Two cores on one data directory would write the same journals.
  qm::pf::DirectoryLock lock;
  std::string error;
  if (!lock.acquire(dataDir, "vodevuva.lock", &error)) {
    print(error + "\n");
    return 1;
  }
  // Only the core holding the lock writes the file; one that lost the race said so above.
  if (logFile && !outputToLogFile(dataDir / qm::kCoreLogFile, &error)) print("warning: " + error + "\n");
  if (!effective.standalone() && effective.vodevuvaToken.empty()) print(qm::serveWaitingText());
  qm::installCoreLog();
  // Orphans of what we start (a daemon whose supervisor was killed) come back to us and end with
  // their owner, instead of living on under init.
  qm::pf::becomeChildSubreaper();
  qm::CoreOptions options;
  options.accountSiteUrl = accountSite;
  options.updates.checkThread = true;
  // Without a display the tray program cannot start, so an update brings back this core.
  if (!qm::displayAvailable()) options.updates.relaunch = qm::UpdateRelaunch{true, qm::servingArguments(args)};
  auto services = qm::buildServices(effective, dataDir, options);
  qm::VodevuvaCore& core = *services->core;
  if (!core.startIpc(&error)) {
    std::fprintf(stdout, "warning: local IPC unavailable (%s)\n", error.c_str());
    std::fflush(stdout);
  }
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
  qm::CommandLine cl = qm::parseCommandLine(args);
  if (cl.applyUpdate) {
    const auto& a = cl.applyUpdateArgs;
    // The core that started us passes its pid, so nothing is replaced while it still runs.
    const std::int64_t waitPid = a.size() > 3 ? std::strtoll(a[3].c_str(), nullptr, 10) : 0;
    qm::ApplyOptions options;
    if (a.size() > 4) options.relaunchArgs.assign(a.begin() + 4, a.end());
    return qm::UpdateInstaller::runApply(a[0], a[1], a[2], waitPid, options);
  }
  if (cl.exit) {
    print(cl.output);
    return cl.exitCode;
  }
  const std::filesystem::path dataDir = cl.dataDir.empty() ? qm::defaultDataDir() : cl.dataDir;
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
  store.tidy();
  qm::UpdateInstaller::repairInterruptedApply(qm::UpdateInstaller::executableDirectory());
  qm::Settings effective = qm::applyOverlay(store.load(), cl);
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
    if (!store.save(effective, &error)) {
      print("failed to save settings: " + error + "\n");
      return 1;
    }
    print("settings saved to " + dataDir.string() + "\n");
  }
  if (cl.status) {
    print(qm::statusText(dataDir, effective));
    const qm::BrowserRuntimeInfo runtime =
        qm::BrowserRuntimeService(dataDir, qm::UpdateInstaller::executableDirectory()).snapshot();
    print("browser  : " + runtime.code + (runtime.version.empty() ? "" : " / " + runtime.version) + "\n");
    return 0;
  }
  if (effective.vodevuvaToken.empty() && !cl.serve) {
    print(qm::noTokenText());
    return 2;
  }
  return serve(effective, dataDir, cl.publicUrl, args, cl.logFile);
}
