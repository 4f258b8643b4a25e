#include <cstdio>
#include <string>
#include <vector>

#include "core/cli.h"
#include "core/core_log.h"
#include "core/services.h"
#include "foundation/config.h"
#include "platform/dir_lock.h"
#include "platform/stop_signals.h"

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int serve(const qm::Settings& effective, const std::filesystem::path& dataDir, const std::string& accountSite) {
  // Two cores on one data directory would write the same journals.
  qm::pf::DirectoryLock lock;
  std::string error;
  if (!lock.acquire(dataDir, "vodevuva.lock", &error)) {
    print(error + "\n");
    return 1;
  }
  if (!effective.standalone() && effective.vodevuvaToken.empty()) print(qm::serveWaitingText());
  qm::installCoreLog();
  qm::CoreOptions options;
  options.accountSiteUrl = accountSite;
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
    print("update hand-over is not available in this build\n");
    return 1;
  }
  if (cl.exit) {
    print(cl.output);
    return cl.exitCode;
  }
  const std::filesystem::path dataDir = cl.dataDir.empty() ? qm::defaultDataDir() : cl.dataDir;
  qm::ConfigStore store(dataDir);
  if (cl.installBrowserRuntime) {
    print("browser runtime install failed [UNAVAILABLE]: the browser runtime is not part of this build\n");
    print("offline package: https://www.quenmark.com/download#executor-browser-runtime\n");
    return 1;
  }
  store.tidy();
  qm::Settings effective = qm::applyOverlay(store.load(), cl);
  if (cl.registerAccount || cl.loginPassword || cl.login) {
    print("account sign-in is not available in this build\n");
    return 1;
  }
  if (cl.save) {
    std::string error;
    if (!store.save(effective, &error)) {
      print("failed to save settings: " + error + "\n");
      return 1;
    }
    print("settings saved to " + dataDir.string() + "\n");
  }
  if (cl.status) {
    print(qm::statusText(dataDir, effective));
    print("browser  : UNAVAILABLE\n");
    return 0;
  }
  if (effective.vodevuvaToken.empty() && !cl.serve) {
    print(qm::noTokenText());
    return 2;
  }
  return serve(effective, dataDir, cl.publicUrl);
}
