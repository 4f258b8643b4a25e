#pragma once
#include <memory>
#include <string>

#include "apps/manifest.h"

namespace qm {

// What the core asks of the hosts that run installed packages: the process plug-in host and the
// capability pack host. A build without them has none; then nothing is unloaded or rescanned
// and every package counts as inactive.
class AppHosts {
 public:
  virtual ~AppHosts() = default;
  // Stop what runs from a package's files before they change.
  virtual void unloadPlugin(const std::string& packageId) = 0;
  virtual void unloadPack(const std::string& appId) = 0;
  // Load again what is installed and enabled.
  virtual void scanPlugins() = 0;
  virtual void scanPacks() = 0;
  // Whether the package runs now; writes the running or loaded copy's version when it finds one.
  virtual bool active(const AppInstallMetadata& package, std::string* version) const = 0;
  // The plug-in host's last load error for a package; empty when none.
  virtual std::string lastPluginError(const std::string& packageId) const = 0;
};

struct Services;
class VodevuvaCore;

// The hosts of the services (process plug-ins, capability packs), for the core to install.
std::shared_ptr<AppHosts> makeExtensionHosts(Services& services, const VodevuvaCore& core);

}  // namespace qm
