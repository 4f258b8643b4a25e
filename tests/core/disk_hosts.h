#pragma once
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apps/app_installer.h"
#include "core/app_hosts.h"

namespace qm::test {

// Stands in for the plug-in and pack hosts: a package runs at the version installed on disk,
// unless it is one the test keeps from starting. Every call is logged in order.
class DiskHosts : public AppHosts {
 public:
  explicit DiskHosts(AppInstaller& installer) : installer_(installer) {}
  void unloadPlugin(const std::string& id) override { log("unloadPlugin " + id); }
  void unloadPack(const std::string& id) override { log("unloadPack " + id); }
  void scanPlugins() override {
    log("scanPlugins");
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = onScanPlugins;
    }
    if (hook) hook();
  }
  void scanPacks() override { log("scanPacks"); }
  bool active(const AppInstallMetadata& m, std::string* version) const override {
    const auto p = installer_.installedPackage(m.appId);
    if (!p) return false;
    if (version) *version = p->version;
    std::lock_guard lock(mutex_);
    return !p->disabled && !broken.count(m.appId);
  }
  std::string lastPluginError(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    return broken.count(id) ? "exit code 3" : "";
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Runs inside every plug-in scan, as a plug-in's slow start would.
  void holdScans(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onScanPlugins = std::move(hook);
  }
  void breakApp(const std::string& id) {
    std::lock_guard lock(mutex_);
    broken.insert(id);
  }

 private:
  void log(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  AppInstaller& installer_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> broken;
  std::function<void()> onScanPlugins;
};

}  // namespace qm::test
