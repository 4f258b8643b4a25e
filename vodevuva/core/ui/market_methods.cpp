#include <filesystem>

#include "apps/app_installer.h"
#include "apps/local_market.h"
#include "core/core.h"
#include "core/services.h"
#include "core/ui/ui_methods.h"
#include "foundation/log.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

std::string member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The identity a catalogue entry stands for, to ask whether it runs.
AppInstallMetadata entryMetadata(const json& entry) {
  AppInstallMetadata out;
  out.appId = member(entry, "id");
  out.version = member(entry, "version");
  out.kind = parseAppPackageKind(member(entry, "kind")).value_or(AppPackageKind::PROCESS_APP);
  out.serial = member(entry, "serial");
  out.execution = member(entry, "execution");
  out.hostId = member(entry, "extends");
  return out;
}

json catalog(UiCall& call) {
  json view;
  try {
    view = call.core.services().market.catalog();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return call.fail(what.empty() ? "在线应用目录读取失败" : what);
  }
  for (json& entry : view["apps"]) {
    const AppInstallMetadata identity = entryMetadata(entry);
    std::string running;
    const bool active = call.core.appActive(identity, &running);
    entry["installed"] = !running.empty();
    entry["installedVersion"] = running;
    entry["active"] = active;
    entry["updateAvailable"] = !running.empty() && running != identity.version;
  }
  view["installing"] = call.core.marketInstalling();
  return view;
}

json install(UiCall& call) {
  const std::string appId = call.params.value("appId", std::string());
  if (appId.empty()) return call.fail("请选择要安装的应用");
  if (std::string unreadable = call.core.apps().appsUnreadable(); !unreadable.empty()) return call.fail(unreadable);
  if (!call.core.beginMarketInstall(appId, {})) return call.fail("已有应用正在安装");
  return json{{"started", true}};
}

json installOffline(UiCall& call) {
  const std::string path = call.params.value("path", std::string());
  if (path.empty()) return call.fail("未选择离线应用包");
  // Relative to the core's own folder (/) it would name another file than the caller meant.
  if (!std::filesystem::path(path).is_absolute()) return call.fail("请提供离线应用包的完整路径");
  // Refused up front: an install that cannot read what is installed would only fail later.
  if (std::string unreadable = call.core.apps().appsUnreadable(); !unreadable.empty()) return call.fail(unreadable);
  if (!call.core.beginMarketInstall("", std::filesystem::path(path))) return call.fail("已有应用正在安装");
  return json{{"started", true}};
}

json installed(UiCall& call) {
  // A folder that cannot be read is an error, never an empty list.
  if (std::string unreadable = call.core.apps().appsUnreadable(); !unreadable.empty()) return call.fail(unreadable);
  json out{{"apps", call.core.installedAppsJson()}};
  // An install the end of the last run cut short, undone at this start.
  if (std::string notice = call.core.apps().cutShortNotice(); !notice.empty()) out["notice"] = std::move(notice);
  return out;
}

enum class Lifecycle { Uninstall, Rollback, SetEnabled };

json lifecycle(UiCall& call, Lifecycle operation, const char* method) {
  const std::string appId = call.params.value("appId", std::string());
  if (appId.empty()) return call.fail("请选择要操作的应用");
  if (call.core.marketInstalling()) return call.fail("正在安装应用，请稍后重试");
  AppInstaller& installer = call.core.apps();
  const auto package = installer.installedPackage(appId);
  if (!package) {
    // Not found in a folder that cannot be read is not "not installed".
    if (std::string unreadable = installer.appsUnreadable(); !unreadable.empty()) return call.fail(unreadable);
    return call.fail("应用未安装");
  }
  call.core.unloadPackage(package->metadata());
  AppLifecycleResult result;
  switch (operation) {
    case Lifecycle::Uninstall: result = installer.uninstall(appId); break;
    case Lifecycle::Rollback: result = installer.rollback(appId); break;
    case Lifecycle::SetEnabled: result = installer.setEnabled(appId, call.params.value("enabled", true)); break;
  }
  // Whatever the outcome, so what is still installed and enabled runs again.
  call.core.rescanAppHosts();
  if (!result.ok) return call.fail(result.error);
  logLine(LogLevel::Info,
          std::string(method) + ": " + logQuote(appId) +
                              (result.version.empty() ? std::string() : " -> " + logQuote(result.version)));
  call.core.broadcastEvent(std::string(ipc::event::kMarket), json{{"installStage", "changed"}, {"appId", appId}});
  return json{{"ok", true}, {"appId", appId}, {"version", result.version}, {"apps", call.core.installedAppsJson()}};
}

json uninstall(UiCall& call) { return lifecycle(call, Lifecycle::Uninstall, "market.uninstall"); }
json rollback(UiCall& call) { return lifecycle(call, Lifecycle::Rollback, "market.rollback"); }
json setEnabled(UiCall& call) { return lifecycle(call, Lifecycle::SetEnabled, "market.setEnabled"); }

}  // namespace

void addMarketUiMethods(UiMethods& table) {
  // The catalogue is fetched from the market: a job, answered when the fetch ends. The lifecycle
  // operations stop and rescan the extension hosts, which may wait on a plug-in's start: jobs too.
  table.add({{m::kMarketCatalog, RunMode::Job, catalog},
             {m::kMarketInstall, RunMode::Inline, install},
             {m::kMarketInstallOffline, RunMode::Inline, installOffline},
             {m::kMarketInstalled, RunMode::Inline, installed},
             {m::kMarketUninstall, RunMode::Job, uninstall},
             {m::kMarketRollback, RunMode::Job, rollback},
             {m::kMarketSetEnabled, RunMode::Job, setEnabled}});
}

}  // namespace qm
