#include "apps/app_installer.h"
#include "core/core.h"
#include "core/services.h"
#include "extensions/capability_pack.h"
#include "extensions/plugin_host.h"

namespace qm {

using json = nlohmann::json;

bool VodevuvaCore::capabilityPackActive(const AppInstallMetadata& metadata, std::string* version) const {
  const std::string source = capabilityPackSource(metadata.appId);
  bool active = false;
  const auto snapshot = services_.registry.snapshot();
  for (const auto& c : *snapshot)
    if (c.source == source) {
      active = true;
      break;
    }
  if (version) *version = services_.capabilityPacks ? services_.capabilityPacks->installedVersion(metadata.appId) : "";
  return active;
}

bool VodevuvaCore::appActive(const AppInstallMetadata& metadata, std::string* version) const {
  if (!services_.plugins) return false;
  if (metadata.kind == AppPackageKind::PROCESS_APP) {
    for (const json& entry : services_.plugins->status()) {
      if (entry.value("packageId", std::string()) != metadata.appId) continue;
      if (version) *version = entry.value("version", std::string());
      return entry.value("running", false);
    }
    return false;
  }
  if (metadata.kind == AppPackageKind::CAPABILITY_PACK && metadata.execution != "hosted")
    return capabilityPackActive(metadata, version);
  // Extensions, adapters and hosted packs: listed by a loaded plug-in's catalogue.
  for (const json& element : services_.plugins->extensions()) {
    const json catalog = element.value("catalog", json::object());
    for (const char* list : {"adapters", "extensions"}) {
      for (const json& entry : catalog.value(list, json::array())) {
        const std::string id = entry.is_object() && entry.contains("adapterId") ? entry.value("adapterId", std::string())
                                                                               : entry.value("id", std::string());
        if (id != metadata.appId) continue;
        if (version) *version = entry.value("version", std::string());
        return entry.value("status", std::string("READY")) != "UNAVAILABLE";
      }
    }
  }
  return false;
}

std::string VodevuvaCore::activationError(const AppInstallMetadata& metadata) const {
  switch (metadata.kind) {
    case AppPackageKind::PROCESS_APP: {
      const std::string error = services_.plugins ? services_.plugins->lastError(metadata.appId) : std::string();
      if (!error.empty()) return "应用已安装，但无法启动：" + error;
      return "应用已安装，但无法启动；若它需要 Node.js，请确认已安装 22 或更新版本";
    }
    case AppPackageKind::CAPABILITY_PACK:
      return metadata.execution == "hosted" ? "能力插件已安装，但运行时宿主未能加载它；请先安装它依赖的运行时"
                                            : "能力插件已安装，但清单无法加载；请检查包内的能力声明";
    case AppPackageKind::EXTENSION:
    case AppPackageKind::GAME_ADAPTER:
      break;
  }
  return "扩展已安装，但宿主应用 " + owningPackageId(metadata) + " 无法加载它；离线安装时请先安装宿主应用";
}

json VodevuvaCore::installedAppsJson() const {
  json out = json::array();
  for (const InstalledPackage& p : services_.apps.installedPackages()) {
    std::string version;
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

}  // namespace qm
