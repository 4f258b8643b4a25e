#include "apps/app_installer.h"
#include "core/core.h"
#include "core/services.h"
#include "extensions/capability_pack.h"

namespace qm {

using json = nlohmann::json;

bool VodevuvaCore::capabilityPackActive(const AppInstallMetadata& metadata, std::string* version) const {
  const std::string source = capabilityPackSource(metadata.appId);
  bool active = false;
  for (const auto& c : *services_.registry.snapshot())
    if (c.source == source) {
      active = true;
      break;
    }
  if (version) *version = services_.capabilityPacks ? services_.capabilityPacks->installedVersion(metadata.appId) : "";
  return active;
}

bool VodevuvaCore::appActive(const AppInstallMetadata& metadata, std::string* version) const {
  if (metadata.kind == AppPackageKind::CAPABILITY_PACK && metadata.execution != "hosted")
    return capabilityPackActive(metadata, version);
  // Process apps, extensions, adapters and hosted packs run in a plug-in process, which this
  // build does not start.
  return false;
}

std::string VodevuvaCore::activationError(const AppInstallMetadata& metadata) const {
  switch (metadata.kind) {
    case AppPackageKind::PROCESS_APP:
      return "应用已安装，但无法启动；若它需要 Node.js，请确认已安装 22 或更新版本";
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
