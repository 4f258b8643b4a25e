// The plug-ins' records: their removal, the stop, and what the host reports.
#include "extensions/plugin_host.h"

#include <algorithm>
#include <exception>

#include "extensions/plugin_starter.h"
#include "foundation/log.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A plug-in removed at once, or at the core's stop: what its leaving on end of input and the
// end of its tree may take after its shutdown, so a stop stays well inside its 2 s.
constexpr int kHurriedGraceMs = 200;
constexpr int kHurriedKillMs = 300;

}  // namespace

std::string safeError(const std::exception& e) {
  const char* what = e.what();
  std::string text = what ? what : "plugin error";
  if (text.size() > 512) text.resize(512);
  return text;
}

// ---- the host ----

ProcessPluginHost::ProcessPluginHost(CapabilityRegistry& registry, fs::path appsDirectory, ProcessPluginOptions options)
    : registry_(registry),
      appsDirectory_(std::move(appsDirectory)),
      options_(options),
      starter_(std::make_unique<Starter>()),
      watcher_("plugin-watch", options.pollInterval) {}

ProcessPluginHost::~ProcessPluginHost() { stop(); }

void ProcessPluginHost::quarantine(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& error) {
  logLine(LogLevel::Warn, "[plugin-v2] stopped " + logQuote(plugin->packageId) + ": " + logQuote(error, 600));
  {
    std::lock_guard lock(mutex_);
    lastErrors_[plugin->packageId] = error;
    failed_[plugin->manifestPath.parent_path()] = FailedLoad{plugin->stamp, plugin->packageId, plugin->packageId};
  }
  removeRecord(plugin);
}

void ProcessPluginHost::unload(const std::string& packageId) {
  {
    // Unloaded before an enable, an update or a reinstall: the next scan tries it afresh.
    std::lock_guard lock(mutex_);
    std::erase_if(failed_, [&](const auto& f) { return f.second.key == packageId; });
  }
  removePlugin(packageId, Ending::AtOnce);
}

void ProcessPluginHost::removePlugin(const std::string& packageId, Ending ending) {
  std::shared_ptr<LoadedPlugin> plugin;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(plugins_.begin(), plugins_.end(),
                                 [&](const auto& p) { return p->packageId == packageId; });
    if (it == plugins_.end()) return;
    plugin = *it;
  }
  removeRecord(plugin, ending);
}

void ProcessPluginHost::removeRecord(const std::shared_ptr<LoadedPlugin>& plugin, Ending ending) {
  const std::shared_ptr<PluginProcess>& process = plugin->process;
  {
    std::lock_guard publishLock(publishMutex_);
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find(plugins_.begin(), plugins_.end(), plugin);
      if (it == plugins_.end()) return;  // removed meanwhile, or a newer record took its place
      plugins_.erase(it);
      ending_.insert(process);
    }
    registry_.replaceSource(plugin->source, {});
  }
  // Checked after the record is listed as ending: a stop that began meanwhile has either
  // cancelled its calls already or is seen here.
  const bool hurried = ending == Ending::AtOnce || stopping_.load();
  if (hurried) process->cancelCalls();
  if (process->running()) {
    try {
      // A stop that comes while a gentle one waits ends the wait.
      process->request("plugin.shutdown", json::object(),
                       hurried ? options_.hurriedShutdownTimeoutMs : options_.shutdownTimeoutMs, {},
                       hurried ? nullptr : &stopping_, true);
    } catch (const std::exception&) {
    }
  }
  if (hurried || stopping_.load())
    process->stop(std::min(options_.stopGraceMs, kHurriedGraceMs), kHurriedKillMs);
  else
    process->stop(options_.stopGraceMs);
  std::lock_guard lock(mutex_);
  ending_.erase(process);
}

void ProcessPluginHost::stop() {
  // A start in progress gives up its wait, so stopping never waits out an initialize time-out;
  // calls waiting on a plug-in end at once, answered as cancelled, so none holds the stop.
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugins_) p->process->cancelCalls();
    for (const auto& p : ending_) p->cancelCalls();
  }
  watcher_.stop();
  std::lock_guard scanLock(scanMutex_);
  std::vector<std::shared_ptr<LoadedPlugin>> all;
  {
    std::lock_guard lock(mutex_);
    all = plugins_;
  }
  // Stopped together, each within its own limits: plug-ins that do not answer their shutdown
  // cost the core's stop one limit, not one each.
  constexpr std::size_t kStoppedAtOnce = 64;
  ThreadGroup stoppers(kStoppedAtOnce);
  for (const auto& plugin : all) {
    try {
      stoppers.start("plugin-stop", [this, plugin] { removeRecord(plugin, Ending::AtOnce); });
    } catch (const std::exception&) {
      removeRecord(plugin, Ending::AtOnce);  // no thread to be had: stopped here
    }
  }
  stoppers.joinAll();
  stopping_ = closed_.load();
}

void ProcessPluginHost::close() {
  closed_ = true;
  stop();
}

json ProcessPluginHost::status() const {
  std::vector<std::shared_ptr<LoadedPlugin>> copy;
  std::vector<json> extensionCopies;
  {
    std::lock_guard lock(mutex_);
    copy = plugins_;
    for (const auto& p : copy) extensionCopies.push_back(p->extensions);
  }
  json out = json::array();
  for (std::size_t i = 0; i < copy.size(); ++i)
    out.push_back(json{{"packageId", copy[i]->packageId},
                       {"displayName", copy[i]->displayName},
                       {"version", copy[i]->version},
                       {"running", copy[i]->process->running()},
                       {"extensions", extensionCopies[i]}});
  return out;
}

json ProcessPluginHost::extensions() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& p : plugins_)
    for (const auto& e : p->extensions) out.push_back(e);
  return out;
}

std::string ProcessPluginHost::lastError(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = lastErrors_.find(key);
  return it == lastErrors_.end() ? std::string() : it->second;
}

std::string ProcessPluginHost::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

}  // namespace qm
