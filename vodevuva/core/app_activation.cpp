/*
 * Links the core to the plug-in host and the capability pack host held in Services. ExtensionHosts
 * passes unload and scan calls on and answers whether an installed package runs, choosing where to
 * look by the package's kind and execution: packs that are not hosted go through
 * capabilityPackActive to the capability registry, everything else to what the plug-in host
 * reports. It keeps references only, so the Services and the core given to makeExtensionHosts must
 * outlive the returned object.
 */
#include "apps/app_installer.h"
#include "core/app_hosts.h"
#include "core/core.h"
#include "core/services.h"
#include "extensions/capability_pack.h"
#include "extensions/plugin_host.h"

namespace qm {

using json = nlohmann::json;

namespace {

// The plug-in host and the capability pack host of the services, as the core's app hosts. Either
// may be absent; then what it would run counts as not running.
class ExtensionHosts final : public AppHosts {
 public:
  ExtensionHosts(Services& services, const VodevuvaCore& core) : services_(services), core_(core) {}

  void unloadPlugin(const std::string& packageId) override {
    if (services_.plugins) services_.plugins->unload(packageId);
  }
  void unloadPack(const std::string& appId) override {
    if (services_.capabilityPacks) services_.capabilityPacks->unload(appId);
  }
  void scanPlugins() override {
    if (services_.plugins) services_.plugins->scan();
  }
  void scanPacks() override {
    if (services_.capabilityPacks) services_.capabilityPacks->scan();
  }
  bool active(const AppInstallMetadata& metadata, std::string* version) const override {
    // The lookup reads what plug-ins reported; a malformed report counts as not running rather
    // than leaving a commit without its answer.
    try {
      return lookUp(metadata, version);
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string lastPluginError(const std::string& packageId) const override {
    return services_.plugins ? services_.plugins->lastError(packageId) : std::string();
  }

 private:
  // The version can be written although the result is false: a listed package that is stopped or
  // unavailable still reports one.
  bool lookUp(const AppInstallMetadata& metadata, std::string* version) const {
    // A pack with execution "hosted" is run by a plug-in, so it passes this branch and is searched
    // for in the catalogues below.
    if (metadata.kind == AppPackageKind::CAPABILITY_PACK && metadata.execution != "hosted")
      return core_.capabilityPackActive(metadata, version);
    if (!services_.plugins) return false;
    if (metadata.kind == AppPackageKind::PROCESS_APP) {
      for (const json& entry : services_.plugins->status()) {
        // The first entry with the package's id decides; without a "running" member it counts as
        // stopped.
        if (entry.value("packageId", std::string()) != metadata.appId) continue;
        if (version) *version = entry.value("version", std::string());
        return entry.value("running", false);
      }
      return false;
    }
    // Extensions, adapters and hosted packs: listed by a loaded plug-in's catalogue.
    for (const json& element : services_.plugins->extensions()) {
      // value() falls back to the default only for a missing key. A catalogue or entry that is no
      // object makes it throw, which active() turns into false.
      const json catalog = element.value("catalog", json::object());
      for (const char* list : {"adapters", "extensions"}) {
        for (const json& entry : catalog.value(list, json::array())) {
          const std::string id = entry.is_object() && entry.contains("adapterId")
                                     ? entry.value("adapterId", std::string())
                                     : entry.value("id", std::string());
          if (id != metadata.appId) continue;
          if (version) *version = entry.value("version", std::string());
          // An entry without a status counts as ready, so only an explicit "UNAVAILABLE" makes a
          // listed package inactive.
          return entry.value("status", std::string("READY")) != "UNAVAILABLE";
        }
      }
    }
    return false;
  }

  Services& services_;
  const VodevuvaCore& core_;
};

}  // namespace

std::shared_ptr<AppHosts> makeExtensionHosts(Services& services, const VodevuvaCore& core) {
  return std::make_shared<ExtensionHosts>(services, core);
}

bool VodevuvaCore::capabilityPackActive(const AppInstallMetadata& metadata, std::string* version) const {
  if (!services_.capabilityPacks) {
    if (version) version->clear();
    return false;
  }
  // A pack is active once at least one registered capability carries its source. An installed pack
  // with none registered gives false, yet its installed version is still written.
  const std::string source = capabilityPackSource(metadata.appId);
  bool active = false;
  const auto snapshot = services_.registry.snapshot();
  for (const auto& c : *snapshot)
    if (c.source == source) {
      active = true;
      break;
    }
  if (version) *version = services_.capabilityPacks->installedVersion(metadata.appId);
  return active;
}

}  // namespace qm
