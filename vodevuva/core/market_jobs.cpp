/*
 * Installs market packages on a background job and connects the result to the app hosts.
 * beginMarketInstall admits one install at a time; runMarketInstall then broadcasts a first stage,
 * hands the market callbacks that unload and activate a package, and ends with a completed or
 * failed event. Activation is judged by asking the hosts what actually runs, not by whether files
 * were copied. As long as no hosts are set, unloading and rescanning do nothing and no app counts
 * as active.
 */
#include <utility>

#include "apps/app_installer.h"
#include "apps/local_market.h"
#include "core/app_hosts.h"
#include "core/core.h"
#include "core/services.h"
#include "foundation/log.h"
#include "protocol/names.h"

namespace qm {

using json = nlohmann::json;

namespace {

// The installError key is present only when there is an error text.
json marketEvent(const std::string& stage, const std::string& appId, bool offline, const std::string& error) {
  json data{{"installStage", stage}, {"appId", appId}, {"offline", offline}};
  if (!error.empty()) data["installError"] = error;
  return data;
}

json installedList(const std::vector<AppInstallMetadata>& installed) {
  json out = json::array();
  for (const auto& m : installed) out.push_back(json{{"packageId", m.appId}, {"version", m.version}});
  return out;
}

}  // namespace

void VodevuvaCore::setAppHosts(std::shared_ptr<AppHosts> hosts) {
  std::lock_guard<std::mutex> lock(appHostsMutex_);
  appHosts_ = std::move(hosts);
}

// Hands out a shared copy, so the hosts stay alive for the caller even if setAppHosts replaces
// them meanwhile, and the mutex is not held during calls into them.
std::shared_ptr<AppHosts> VodevuvaCore::appHosts() const {
  std::lock_guard<std::mutex> lock(appHostsMutex_);
  return appHosts_;
}

// Both unloads are issued whatever the package's kind; the plugin goes by its owning package's id,
// the pack by its own.
void VodevuvaCore::unloadPackage(const AppInstallMetadata& package) {
  if (auto hosts = appHosts()) {
    hosts->unloadPlugin(owningPackageId(package));
    hosts->unloadPack(package.appId);
  }
}

void VodevuvaCore::rescanAppHosts() {
  if (auto hosts = appHosts()) {
    hosts->scanPlugins();
    hosts->scanPacks();
  }
}

bool VodevuvaCore::appActive(const AppInstallMetadata& package, std::string* version) const {
  auto hosts = appHosts();
  return hosts ? hosts->active(package, version) : false;
}

// A process app reports the host's last error when there is one. Extensions and game adapters
// leave the switch for the text that names their host, with kGameHostId standing in for an empty
// hostId.
std::string VodevuvaCore::activationError(const AppInstallMetadata& package) const {
  switch (package.kind) {
    case AppPackageKind::PROCESS_APP: {
      auto hosts = appHosts();
      const std::string last = hosts ? hosts->lastPluginError(package.appId) : std::string();
      if (!last.empty()) return "应用已安装，但无法启动：" + last;
      return "应用已安装，但无法启动；若它需要 Node.js，请确认已安装 22 或更新版本";
    }
    case AppPackageKind::CAPABILITY_PACK:
      if (package.execution == "hosted") return "能力插件已安装，但运行时宿主未能加载它；请先安装它依赖的运行时";
      return "能力插件已安装，但清单无法加载；请检查包内的能力声明";
    case AppPackageKind::EXTENSION:
    case AppPackageKind::GAME_ADAPTER: break;
  }
  const std::string host = package.hostId.empty() ? std::string(kGameHostId) : package.hostId;
  return "扩展已安装，但宿主应用 " + host + " 无法加载它；离线安装时请先安装宿主应用";
}

json VodevuvaCore::installedAppsJson() const {
  json out = json::array();
  for (const InstalledPackage& p : services_.apps.installedPackages()) {
    std::string version;
    // A disabled package is reported inactive without asking the hosts.
    const bool active = !p.disabled && appActive(p.metadata(), &version);
    out.push_back(json{{"id", p.appId},
                       {"displayName", p.displayName},
                       {"version", p.version},
                       {"serial", p.serial},
                       {"kind", toString(p.kind)},
                       {"execution", p.execution},
                       {"host", p.hostId},
                       {"disabled", p.disabled},
                       {"active", active},
                       {"previousVersion", p.previousVersion},
                       {"canRollback", !p.previousVersion.empty()}});
  }
  return out;
}

bool VodevuvaCore::beginMarketInstall(const std::string& appId, const std::filesystem::path& package) {
  // The exchange tests and sets in one step: of two simultaneous calls, one reads false and goes
  // on, the other reads true and is turned away.
  if (marketInstalling_.exchange(true)) return false;
  try {
    installJobs_.start("marketInstall", [this, appId, package] { runMarketInstall(appId, package); });
  } catch (...) {
    // The job never started, so its own release of the flag will not happen; left set, it would
    // refuse every later install.
    marketInstalling_ = false;
    throw;
  }
  return true;
}

void VodevuvaCore::runMarketInstall(const std::string& appId, const std::filesystem::path& package) {
  // Cleared however the job ends, after its last report.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{marketInstalling_};
  // An empty path means the package is to be downloaded by its id.
  const bool offline = !package.empty();
  const std::string event(ipc::event::kMarket);
  broadcast(event, marketEvent(offline ? "verifying" : "downloading", appId, offline, ""));

  auto unload = [this](const AppInstallMetadata& m) { unloadPackage(m); };
  // Set when the stop came while the installed package was being started: its files are in
  // place, and it starts at the next start.
  bool committedAtStop = false;
  // The rescan comes first so the hosts can pick up the new files. The version must match too: if
  // 1.3 was installed but the host still runs 1.2, activation fails. A stop is considered only
  // after that check, so an app that did start counts as active even while the program is ending.
  auto activate = [this, &committedAtStop](const AppInstallMetadata& m, std::string* why) {
    rescanAppHosts();
    std::string version;
    if (appActive(m, &version) && version == m.version) return true;
    if (stopToken().stop_requested()) {
      committedAtStop = true;
      *why = "应用已安装；程序正在退出，应用将在下次启动时启动";
      return false;
    }
    *why = activationError(m);
    return false;
  };
  // Only the online install is given this check, which likewise demands the exact version.
  auto alreadyActive = [this](const AppInstallMetadata& m) {
    std::string version;
    return appActive(m, &version) && version == m.version;
  };
  LocalMarket& market = services_.market;
  const MarketInstallResult result =
      offline ? market.installOffline(package, unload, activate) : market.install(appId, unload, activate, alreadyActive);
  if (auto hosts = appHosts()) hosts->scanPlugins();

  json data;
  // Tested ahead of the other failures, because here the new files are already in place and the
  // message must not say that nothing changed.
  if (!result.ok && committedAtStop) {
    logLine(LogLevel::Warn, "market install cut short by the stop after its files were put in place; the app starts "
                            "at the next start");
    data = marketEvent("failed", appId, offline, result.error);
  } else if (!result.ok && result.error == kInstallCutShort) {
    logLine(LogLevel::Warn, "market install cut short by the stop; nothing was changed, and what it staged is removed "
                            "at the next start");
    data = marketEvent("failed", appId, offline, "程序正在退出，安装已中止，已安装的应用未被改动");
  } else if (!result.ok) {
    logLine(LogLevel::Warn, "market install failed: " + logQuote(result.error, 300));
    data = marketEvent("failed", appId, offline, result.error);
  } else {
    logLine(LogLevel::Info, offline ? "offline market install completed" : "online market install completed");
    data = marketEvent("completed", appId, offline, "");
  }
  // Sent after a failure as well as a success, so clients can refresh their list either way.
  data["installed"] = installedList(result.installed);
  broadcast(event, data);
}

}  // namespace qm
