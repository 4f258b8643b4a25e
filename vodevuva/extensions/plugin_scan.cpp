// The apps folder read into plug-ins: what changes one, its manifest, its start and handshake,
// and what a failed load leaves.
#include "extensions/plugin_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "apps/app_folders.h"
#include "apps/app_installer.h"
#include "apps/manifest.h"
#include "extensions/plugin_starter.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "workspace/capabilities_terminal.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Handshakes of one scan that run at once.
constexpr std::size_t kMaxParallelStarts = 8;

// At most this many words of an entry point are taken for files of the package.
constexpr std::size_t kMaxEntryWords = 8;

// The files of the package folder that the manifest's entry point names (its command and
// arguments, read as paths inside the folder), whether they exist yet or not. Never throws.
std::vector<fs::path> entryPointFiles(const fs::path& folder, const json& manifest) {
  std::vector<fs::path> out;
  if (!manifest.is_object()) return out;
  const auto entry = manifest.find("entrypoint");
  if (entry == manifest.end() || !entry->is_object()) return out;
  std::vector<std::string> words;
  if (const auto c = entry->find("command"); c != entry->end() && c->is_string()) words.push_back(c->get<std::string>());
  if (const auto a = entry->find("args"); a != entry->end()) {
    if (a->is_string()) {
      words.push_back(a->get<std::string>());
    } else if (a->is_structured()) {
      for (const json& w : *a)
        if (w.is_string() && words.size() < kMaxEntryWords) words.push_back(w.get<std::string>());
    }
  }
  for (const std::string& word : words) {
    if (word.empty() || word.size() > 1024 || word.find('\0') != std::string::npos) continue;
    const fs::path relative = fs::path(word).lexically_normal();
    if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") continue;
    out.push_back(folder / relative);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "path:size:ticks", or "path:-" for a file that cannot be looked at.
std::string fileEntry(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return file.string() + ":-";
  const auto size = fs::file_size(file, ec);
  if (ec) return file.string() + ":-";
  const std::string ticks = fileTimeTicks(file, ec);
  if (ec) return file.string() + ":-";
  return file.string() + ":" + std::to_string(size) + ":" + ticks;
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (const auto& [name, value] : allowlistedChildEnvironment()) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::string resolveNodeCommand(const std::string& command) {
  const std::string lower = lowerAscii(command);
  if (lower != "node" && lower != "node.exe") return command;
  for (const char* name : {"node", "nodejs"}) {
    std::string found = pf::findProgram(name);
    if (!found.empty()) return found;
  }
  return command;
}

int ProcessPluginHost::scan() {
  std::lock_guard lock(scanMutex_);
  if (closed_.load()) return 0;
  return scanLocked();
}

ProcessPluginHost::NotificationBounds ProcessPluginHost::notificationBounds() const {
  return NotificationBounds{options_.maxNotificationsPerRequest, options_.maxNotificationBytesPerRequest};
}

int ProcessPluginHost::scanLocked() {
  // Taken before anything is read: a change made while the scan runs shows at the next poll.
  std::string signature = directorySignature();
  scanned_ = true;
  pf::makePrivateDirectories(appsDirectory_);
  AppFolders listed = listAppFolders(appsDirectory_, false);
  if (listed.status == StateFileStatus::Unreadable) {
    // Not "none installed": what runs keeps running, and what failed stays failed, until it can be read.
    std::string text = appsUnreadableText(appsDirectory_, listed.detail);
    std::lock_guard lock(mutex_);
    if (text != unreadable_)
      logLine(LogLevel::Error, "[plugin-v2] " + text + "; the " + std::to_string(plugins_.size()) +
                                   " plug-in(s) loaded before stay as they are");
    unreadable_ = std::move(text);
    lastSignature_ = std::move(signature);
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    if (!unreadable_.empty()) logLine(LogLevel::Info, "[plugin-v2] " + appsDirectory_.string() + " can be read again");
    unreadable_.clear();
  }
  std::vector<fs::path> candidates;
  for (const fs::path& folder : listed.folders) {
    if (folder.filename().string().ends_with(".previous")) continue;
    if (AppInstaller::isDisabled(folder)) continue;
    const fs::path manifest = folder / "plugin.manifest.json";
    std::error_code typeEc;
    if (fs::is_regular_file(manifest, typeEc)) candidates.push_back(manifest);
  }
  // A running plug-in's folder claims its id first: a folder that appears before it in path
  // order, broken or not, never takes the id from under it.
  std::vector<fs::path> order = candidates;
  {
    std::lock_guard lock(mutex_);
    std::stable_partition(order.begin(), order.end(), [&](const fs::path& manifest) {
      return std::any_of(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p->manifestPath == manifest; });
    });
  }
  std::vector<std::string> seen;
  std::vector<PendingStart> starts;
  for (const fs::path& manifest : order) {
    if (stopping_.load()) break;
    if (auto pending = prepareCandidate(manifest, &seen)) starts.push_back(std::move(*pending));
  }
  // The handshakes run side by side, so plug-ins that never answer cost one time-out per scan
  // rather than one each; their outcomes are then taken in path order.
  std::vector<json> results(starts.size());
  std::vector<std::string> errors(starts.size());
  {
    ThreadGroup group(kMaxParallelStarts);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      auto handshake = [&, i] {
        try {
          results[i] = startAndInitialize(starts[i]);
        } catch (const std::exception& e) {
          errors[i] = safeError(e);
        }
      };
      try {
        group.start("plugin-start", handshake);
      } catch (const std::exception&) {
        handshake();
      }
    }
    group.joinAll();
  }
  for (std::size_t i = 0; i < starts.size(); ++i) finishStart(starts[i], results[i], errors[i]);
  {
    // Folders that are gone or disabled: a failure is forgotten with them, so a package that
    // comes back (or is enabled again) is started afresh.
    std::lock_guard lock(mutex_);
    const auto isCandidate = [&](const fs::path& folder) {
      return std::binary_search(candidates.begin(), candidates.end(), folder / "plugin.manifest.json");
    };
    std::erase_if(failed_, [&](const auto& f) { return !isCandidate(f.first); });
    std::erase_if(entryPoints_, [&](const auto& e) { return !isCandidate(e.first); });
  }

  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugins_)
      if (std::find(seen.begin(), seen.end(), p->packageId) == seen.end()) gone.push_back(p->packageId);
  }
  for (const auto& id : gone) removePlugin(id);
  // A name a plug-in that went held is free for whoever was refused it.
  registry_.publishFreed();
  lastSignature_ = std::move(signature);
  std::lock_guard lock(mutex_);
  return static_cast<int>(plugins_.size());
}

namespace {

// Opens (making it when missing) the folder `name` in `parent`, never through a link: a link or
// a file in its place is removed and the folder made. -1 when that fails.
int openOwnFolder(int parent, const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    ::unlinkat(parent, name, 0);
  }
  return -1;
}

// A plug-in's data folder, apps/.data/<id>, made below the apps folder through descriptors.
bool makePluginDataFolder(const fs::path& appsDirectory, const std::string& packageId) {
  (void)pf::makePrivateDirectories(appsDirectory);
  const int apps = ::open(appsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (apps < 0) return false;
  const int data = openOwnFolder(apps, ".data");
  ::close(apps);
  if (data < 0) return false;
  const int own = openOwnFolder(data, packageId.c_str());
  ::close(data);
  if (own < 0) return false;
  ::close(own);
  return true;
}

}  // namespace

std::optional<ProcessPluginHost::PendingStart> ProcessPluginHost::prepareCandidate(const fs::path& manifestPath,
                                                                                  std::vector<std::string>* seen) {
  const fs::path folder = manifestPath.parent_path();
  // Never a link, a FIFO or a huge file; what is wrong with it is recorded below, once.
  const StateText read = readStateText(manifestPath, kJsonMaxBytes, false, false, false);
  const std::string& text = read.text;
  const std::string fingerprint = std::to_string(std::hash<std::string>{}(text));
  std::string stamp = fingerprint;
  json parsed;
  const bool wellFormed = static_cast<bool>(parseJson(text, parsed));
  {
    std::vector<fs::path> files = wellFormed ? entryPointFiles(folder, parsed) : std::vector<fs::path>{};
    for (const fs::path& f : files) stamp += "|" + fileEntry(f);
    std::lock_guard lock(mutex_);
    entryPoints_[folder] = std::move(files);
    // Failed before with these very files: not tried again until they change.
    if (const auto it = failed_.find(folder); it != failed_.end() && it->second.stamp == stamp) {
      const std::string& id = it->second.packageId;
      if (!id.empty() && std::find(seen->begin(), seen->end(), id) == seen->end()) seen->push_back(id);
      return std::nullopt;
    }
  }
  // Two folders with one package id: the first in path order holds it, on every scan, whatever
  // either folder holds besides. A later folder is passed over before it is judged, so its
  // faults never reach the holder's record.
  std::string claimed;
  if (wellFormed && parsed.is_object()) {
    // A package of another kind (a capability pack beside the plug-ins) holds no plug-in id.
    const auto schema = parsed.find("schemaVersion");
    const auto kind = parsed.find("kind");
    const bool otherKind = schema != parsed.end() && *schema == "quenmark.app/v2" &&
                           !(kind != parsed.end() && *kind == "PROCESS_APP");
    const auto it = parsed.find("packageId");
    if (!otherKind && it != parsed.end() && it->is_string()) claimed = it->get<std::string>();
  }
  if (!claimed.empty()) {
    if (std::find(seen->begin(), seen->end(), claimed) != seen->end()) {
      logLine(LogLevel::Warn, "[plugin-v2] skipped " + logQuote(folder.filename().string()) + ": package id " +
                                  logQuote(claimed) + " is already loaded from another folder");
      return std::nullopt;
    }
    seen->push_back(claimed);
  }
  try {
    if (read.status == StateFileStatus::Unreadable) throw std::runtime_error("manifest cannot be read: " + read.detail);
    const json manifest = wellFormed ? parsed : parseJsonOrThrow(text);
    const std::string schema = manifest.value("schemaVersion", std::string());
    if (schema == "quenmark.app/v2") {
      if (manifest.value("kind", std::string()) != "PROCESS_APP") return std::nullopt;
    } else if (schema != "quenmark.app/v1") {
      throw std::runtime_error("unsupported manifest schema version: " + (schema.empty() ? "(missing)" : schema));
    }
    if (!manifest.contains("runtime"))
      throw std::runtime_error("unsupported runtime: (missing)");
    const std::string runtime = manifest.value("runtime", std::string());
    if (runtime != "process-v2") throw std::runtime_error("unsupported runtime: " + runtime);
    const std::string packageId = manifest.value("packageId", std::string());
    if (packageId.empty()) throw std::runtime_error("packageId is required");
    // It names a folder below .data.
    if (!validIdentifier(packageId) || !validAppFolderName(packageId))
      throw std::runtime_error("packageId is not a valid identifier");

    std::shared_ptr<LoadedPlugin> existing;
    {
      std::lock_guard lock(mutex_);
      for (const auto& p : plugins_)
        if (p->packageId == packageId) {
          existing = p;
          break;
        }
    }
    if (existing) {
      if (existing->manifestPath == manifestPath && existing->stamp == stamp && existing->process->running())
        return std::nullopt;
      removePlugin(packageId);
    }

    const json entrypoint = manifest.value("entrypoint", json::object());
    std::string command = entrypoint.value("command", std::string());
    if (command.empty()) throw std::runtime_error("entrypoint.command is required");
    command = resolveNodeCommand(command);
    // A command with a path in it, in either separator, names a file of the package.
    if (command.find_first_of("/\\") != std::string::npos && command.front() != '/')
      command = (folder / command).string();
    std::vector<std::string> arguments;
    if (const auto argsIt = entrypoint.find("args"); argsIt != entrypoint.end()) {
      if (argsIt->is_string()) {
        arguments.push_back(argsIt->get<std::string>());
      } else if (argsIt->is_structured()) {
        for (const json& a : *argsIt)
          if (a.is_string()) arguments.push_back(a.get<std::string>());
      }
    }

    auto plugin = std::make_shared<LoadedPlugin>();
    plugin->packageId = packageId;
    plugin->displayName = manifest.value("displayName", packageId);
    plugin->version = manifest.value("version", std::string("0.0.0"));
    plugin->manifestPath = manifestPath;
    plugin->fingerprint = fingerprint;
    plugin->stamp = stamp;
    plugin->source = "process-plugin:" + packageId;
    const fs::path dataDir = appsDirectory_ / ".data" / packageId;
    if (!makePluginDataFolder(appsDirectory_, packageId))
      throw std::runtime_error("cannot create the data folder of " + packageId);
    plugin->process =
        std::make_shared<PluginProcess>(command, arguments, folder, childEnvironment(), notificationBounds());
    plugin->process->stderrTag = packageId;
    {
      std::lock_guard lock(mutex_);
      plugins_.push_back(plugin);
    }
    PendingStart pending;
    pending.manifestPath = manifestPath;
    pending.stamp = stamp;
    pending.plugin = plugin;
    pending.initialize = json{{"protocolVersion", "2.0"}, {"packageId", packageId}, {"packageVersion", plugin->version},
                              {"packageDirectory", folder.string()}, {"dataDirectory", dataDir.string()}};
    return pending;
  } catch (const std::exception& e) {
    recordFailure(manifestPath, stamp, safeError(e), claimed);
    return std::nullopt;
  }
}

json ProcessPluginHost::startAndInitialize(const PendingStart& pending) {
  pending.plugin->process->start(*starter_);
  return pending.plugin->process->request("plugin.initialize", pending.initialize, options_.initializeTimeoutMs,
                                          forwarder(pending.plugin), &stopping_);
}

void ProcessPluginHost::finishStart(const PendingStart& pending, const json& result, const std::string& startError) {
  const std::shared_ptr<LoadedPlugin>& plugin = pending.plugin;
  try {
    if (!startError.empty()) throw std::runtime_error(startError);
    if (!result.is_object()) throw std::runtime_error(std::string("cannot use value() with ") + result.type_name());
    if (result.value("protocolVersion", std::string()) != "2.0")
      throw std::runtime_error("plugin returned an incompatible protocol version");
    replaceCatalog(plugin, result.value("capabilities", json::array()), result.value("extensions", json::array()));
    {
      std::lock_guard lock(mutex_);
      lastErrors_.erase(plugin->packageId);
      failed_.erase(pending.manifestPath.parent_path());
    }
    logLine(LogLevel::Info, "[plugin-v2] loaded " + logQuote(plugin->packageId) + " " + logQuote(plugin->version));
  } catch (const std::exception& e) {
    recordFailure(pending.manifestPath, pending.stamp, safeError(e), plugin->packageId);
  }
}

void ProcessPluginHost::recordFailure(const fs::path& manifestPath, const std::string& stamp, const std::string& error,
                                      const std::string& packageId) {
  const fs::path folder = manifestPath.parent_path();
  logLine(LogLevel::Warn, "[plugin-v2] skipped " + logQuote(folder.filename().string()) + ": " + logQuote(error, 600));
  const std::string key = packageId.empty() ? folder.filename().string() : packageId;
  std::shared_ptr<LoadedPlugin> record;
  {
    std::lock_guard lock(mutex_);
    lastErrors_[key] = error;
    // A stop cut this start short: that is no fault of the plug-in's.
    if (!stopping_.load()) failed_[folder] = FailedLoad{stamp, key, packageId};
    // What goes is this folder's record, or the record of the id this folder holds; a folder
    // name that happens to equal another package's id touches nothing of that package.
    for (const auto& p : plugins_)
      if ((!packageId.empty() && p->packageId == packageId) || p->manifestPath.parent_path() == folder) {
        record = p;
        break;
      }
  }
  if (record) removeRecord(record);
}

// Only what can change a plug-in: each package folder's manifest and the entry point files it
// names. The folders' contents are never walked.
std::string ProcessPluginHost::directorySignature() const {
  const AppFolders listed = listAppFolders(appsDirectory_, false);
  // Unreadable differs from every listing, so a scan says it, and the one after it is read again.
  if (listed.status == StateFileStatus::Unreadable) return "unreadable: " + listed.detail;
  std::map<fs::path, std::vector<fs::path>> entryPoints;
  {
    std::lock_guard lock(mutex_);
    entryPoints = entryPoints_;
  }
  std::vector<std::string> entries;
  for (const fs::path& folder : listed.folders) {
    std::error_code typeEc;
    if (folder.filename().string().ends_with(".previous")) continue;
    const fs::path manifest = folder / "plugin.manifest.json";
    if (!fs::is_regular_file(manifest, typeEc)) continue;
    entries.push_back(fileEntry(manifest));
    if (const auto e = entryPoints.find(folder); e != entryPoints.end())
      for (const fs::path& file : e->second) entries.push_back(fileEntry(file));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "|";
  return out;
}

void ProcessPluginHost::startWatching(bool scanFirst) {
  if (closed_.load()) return;
  watcher_.start([this] { poll(); }, scanFirst);
}

void ProcessPluginHost::poll() {
  std::lock_guard lock(scanMutex_);
  if (closed_.load()) return;
  if (!scanned_ || directorySignature() != lastSignature_) scanLocked();
}

}  // namespace qm
