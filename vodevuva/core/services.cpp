#include "core/services.h"

#include <sys/stat.h>

#include "apps/app_folders.h"
#include "capability/guarded_execution.h"
#include "core/cli.h"
#include "core/update_jobs.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/state_file.h"
#include "foundation/properties.h"
#include "foundation/credential.h"
#include "foundation/json_parse.h"
#include "foundation/removal_record.h"
#include "platform/atomic_file.h"
#include "extensions/capability_pack.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "workspace/capabilities_device.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"
#include "worktree/capabilities_worktree.h"

namespace qm {

using json = nlohmann::json;

Services::Services(std::filesystem::path dir)
    : dataDir(std::move(dir)),
      settingsStore(dataDir),
      workspaces(dataDir, &protectedFolders),
      checkpoints(dataDir),
      worktrees(dataDir, workspaces),
      apps(dataDir),
      market(apps, {}),
      browserRuntime(dataDir, programDir()),
      browser(browserRuntime, dataDir, programDir()),
      metrics(
          [this] {
            std::vector<std::string> names;
            const auto snapshot = registry.snapshot();
            for (const auto& c : *snapshot) names.push_back(c.name);
            return names;
          },
          kVodevuvaVersion),
      models(dataDir, modelTransport) {
  checkpoints.protect(&protectedFolders);
  models.load();
  toolHost = std::make_shared<CapabilityToolHost>(
      registry, policy, nullptr, 25, [this](const runtime::ToolInvocation& inv) { return executeCapability(inv); });
  runtime::TaskScheduler::Options schedulerOptions;
  schedulerOptions.maxConcurrent = 4;
  schedulerOptions.maxDepth = 2;
  schedulerOptions.defaultMaxRounds = models.maxTaskRounds.load();
  // A limit edited by hand in the model settings since holds from the next task on, as the status says.
  schedulerOptions.defaultMaxRoundsNow = [this] {
    models.lookAgain();
    return models.maxTaskRounds.load();
  };
  schedulerOptions.maxWaitMs = 600000;
  schedulerOptions.maxTimeoutMs = 1800000;
  schedulerOptions.historyLimit = 64;
  scheduler = std::make_unique<runtime::TaskScheduler>(
      [this]() -> std::shared_ptr<runtime::ModelClient> { return std::make_shared<ServiceModelClient>(models); },
      toolHost, schedulerOptions, [this](runtime::TaskSpec& spec) { return admitTask(spec); },
      [this](const std::string& ownerId) { terminals.killOwner(ownerId); });
}

json Services::executeCapability(const runtime::ToolInvocation& invocation) {
  runtime::ToolInvocation call = invocation;
  if (!call.callId.empty() && !call.runId.empty())
    call.callId = "local:" + call.sessionId + ":" + call.runId + ":" + std::to_string(call.round) + ":" + invocation.callId;
  else
    call.callId.clear();
  return guardedExecuteCapability(registry, policy, workspaces, checkpoints, invocationGuard, call);
}

std::string Services::admitTask(runtime::TaskSpec& spec) const {
  if (spec.workspace.empty()) return {};
  auto ws = workspaces.find(spec.workspace);
  if (!ws) return "unknown Vodevuva workspace handle: " + spec.workspace;
  std::string refusal = workspaces.checkPermission(*ws, permissionNeededFor(spec.access));
  if (!refusal.empty()) return refusal;
  spec.workspace = ws->id;
  return {};
}

Services::~Services() {
  // The upkeep's git runs, removals and recovery end at once; the core's stop has said so already.
  stopUpkeep();
  worktrees.stop();
  checkpoints.stop();
  if (upkeep.joinable()) upkeep.join();
  // Before the core goes: it shuts the chat service down, which must be whole by then.
  if (conversationLoader.joinable()) conversationLoader.join();
}

void Services::startUpkeep() {
  if (upkeep.joinable()) return;
  auto work = [this] {
    // Its first look for the browser engine starts now, so a status seldom finds it unknown.
    browserRuntime.current();
    for (const std::string& line : checkpoints.recover(workspaces.list()))
      logLine(LogLevel::Info, "checkpoints: " + line);
    // An install the end of the last run cut short left its download and unpack folder; an
    // update its download and release, gigabytes perhaps.
    apps.clearStaging(upkeepStop.get_token());
    if (core) core->updates().clearLeftovers(upkeepStop.get_token());
    // What creations and removals a killed core left half done, as the ledger names them.
    if (const int undone = worktrees.reclaimInterrupted())
      logLine(LogLevel::Info, "settled " + std::to_string(undone) + " interrupted worktree operations");
    // Expired leases are reclaimed at start-up only.
    if (const int reclaimed = worktrees.reclaimExpired(nowEpochMs()))
      logLine(LogLevel::Info, "reclaimed " + std::to_string(reclaimed) + " expired worktrees");
  };
  try {
    upkeep = std::thread([work] {
      try {
        work();
      } catch (const std::exception& e) {
        logLine(LogLevel::Error, std::string("start-up upkeep failed: ") + e.what());
      }
    });
  } catch (const std::exception&) {
    work();  // no thread to be had: done here, as before there were threads for it
  }
}

void Services::buildConversations(bool inBackground) {
  attachments.emplace(dataDir);
  journal.emplace(dataDir);
  // The core shuts the chat service down before it goes, so no turn reaches it afterwards.
  chats.emplace(
      *scheduler, models, registry, policy, *attachments, *journal, dataDir,
      [this](const json& event) {
        if (VodevuvaCore* live = liveCore.load()) live->broadcastChat(event);
      },
      [this](const runtime::ToolInvocation& invocation) { return executeCapability(invocation); },
      [this](const std::string& runId) { terminals.killOwner(runId); },
      [this](std::string& workspace, runtime::WorkspaceAccess& access) {
        VodevuvaCore* live = liveCore.load();
        return live ? live->admitChatWorkspace(workspace, access) : std::string("Vodevuva is not ready");
      });
  auto load = [this] {
    bool read = false;
    try {
      attachments->load();
      read = true;  // the conversations are reached: what they hold is what could be read
      chats->load();
    } catch (const std::exception& e) {
      logLine(LogLevel::Error, std::string("conversations could not be loaded: ") + e.what());
    }
    std::lock_guard lock(conversationsMutex);
    conversationsRead = read;
    conversationsReady = true;
    conversationsLoaded.notify_all();
  };
  if (!inBackground) {
    load();
    return;
  }
  {
    std::lock_guard lock(conversationsMutex);
    conversationsReady = false;
  }
  try {
    conversationLoader = std::thread(load);
  } catch (const std::exception&) {
    load();
  }
}

void Services::waitConversations() const {
  std::unique_lock lock(conversationsMutex);
  conversationsLoaded.wait(lock, [this] { return conversationsReady; });
}

bool Services::conversationsUnread() const {
  std::lock_guard lock(conversationsMutex);
  return conversationsReady && !conversationsRead;
}

namespace {

// Known by identity from now on, so no later link or mount gives a capability a way in. A
// serving core makes the key folder before this; the socket folder is added once the local
// socket is up.
void protectOwnFolders(Services& s) {
  std::string error;
  std::error_code ec;
  const std::filesystem::path keyFolder = secret::keyFilePath().parent_path();
  if (!pf::makePrivateDirectories(s.dataDir, &error) || !s.protectedFolders.add(s.dataDir, &error))
    logLine(LogLevel::Warn, "cannot protect the data folder " + s.dataDir.string() + ": " + error);
  if (std::filesystem::is_directory(keyFolder, ec) && !s.protectedFolders.add(keyFolder, &error))
    logLine(LogLevel::Warn, "cannot protect the key folder " + error);
  // Their other hard links too (a copy of the home made with links, say).
  for (const std::filesystem::path& file : {secret::keyFilePath(), s.dataDir / "vodevuva-credential"})
    if (std::filesystem::is_directory(file.parent_path(), ec) && !s.protectedFolders.protectFile(file, &error))
      logLine(LogLevel::Warn, "cannot protect " + file.string() + ": " + error);
  // Leased worktrees live in the data folder but are workspaces of their own.
  const std::filesystem::path leased = s.worktrees.worktreeRoot();
  if (pf::makePrivateDirectories(leased, &error)) s.protectedFolders.exempt(leased, &error);
}

}  // namespace

namespace {

secret::SealedSecrets sealedSecrets(const std::filesystem::path& dataDir) {
  secret::SealedSecrets found;
  std::vector<std::vector<std::uint8_t>>& sealed = found.blobs;
  // What could not be read may hold sealed secrets all the same.
  std::vector<std::string>& unread = found.unread;
  auto note = [&unread](const std::filesystem::path& place, const std::string& why) {
    unread.push_back(place.string() + ": " + why);
  };
  // Read as a report: nothing is moved or written here.
  const StateText credential = readStateText(dataDir / "vodevuva-credential", kCredentialMaxBytes, false, false);
  if (credential.status == StateFileStatus::Loaded)
    if (auto bytes = base64DecodeLenient(trimCopy(credential.text))) sealed.push_back(std::move(*bytes));
  // One past the bound is damaged, no sealed token: it is not read, and holds nothing back.
  if (credential.status == StateFileStatus::Unreadable && !credential.oversized)
    note(dataDir / "vodevuva-credential", credential.detail);
  const StateText modelFile = readStateText(dataDir / "model-config.properties", kStateFileMaxBytes, false, false);
  if (modelFile.status == StateFileStatus::Unreadable) note(dataDir / "model-config.properties", modelFile.detail);
  const auto model = modelFile.status == StateFileStatus::Loaded ? javaPropertiesValues(modelFile.text)
                                                                 : std::map<std::string, std::string>{};
  if (const auto it = model.find("apiKeyProtected"); it != model.end())
    if (auto bytes = base64DecodeLenient(trimCopy(it->second))) sealed.push_back(std::move(*bytes));
  // The packs' sealed values wait for the same key.
  const AppFolders apps = listAppFolders(dataDir / "apps");
  if (apps.status == StateFileStatus::Unreadable) note(dataDir / "apps", apps.detail);
  for (std::size_t packs = 0; packs < apps.folders.size() && packs < 1024; ++packs) {
    const StateText config = readStateText(apps.folders[packs] / "config.json", kJsonMaxBytes, false, false, false);
    nlohmann::json stored;
    if (config.status == StateFileStatus::Unreadable) note(apps.folders[packs] / "config.json", config.detail);
    if (config.status != StateFileStatus::Loaded || !parseJson(config.text, stored) || !stored.is_object()) continue;
    for (const auto& [key, value] : stored.items()) {
      if (!value.is_string()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      if (text.rfind(kSealedConfigPrefix, 0) != 0) continue;
      if (auto bytes = base64DecodeLenient(text.substr(std::char_traits<char>::length(kSealedConfigPrefix))))
        sealed.push_back(std::move(*bytes));
    }
  }
  return found;
}

}  // namespace

namespace {

constexpr const char* kOldKeyCopy = "old-key";
constexpr const char* kCredentialFile = "vodevuva-credential";
constexpr const char* kModelFile = "model-config.properties";

// Base64 of a sealed secret that does not open under the key there now.
bool sealedUnderLostKey(const std::string& text) {
  const auto bytes = base64DecodeLenient(trimCopy(text));
  return bytes && secret::wellFormed(*bytes) && !secret::unprotect(*bytes);
}

// The copies the lost keys' secrets were kept in, newest last.
std::vector<std::filesystem::path> oldKeyCopies(const std::filesystem::path& dataDir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  auto keep = [&found](const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    if (found.size() < 64 && name.find(std::string(".") + kOldKeyCopy + "-") != std::string::npos) found.push_back(file);
  };
  for (std::filesystem::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) keep(it->path());
  const AppFolders apps = listAppFolders(dataDir / "apps", false);
  for (std::size_t i = 0; i < apps.folders.size() && i < 1024; ++i)
    for (std::filesystem::directory_iterator it(apps.folders[i], ec), end; !ec && it != end; it.increment(ec)) keep(it->path());
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return found;
}

// The first sealed secret a copy holds, whichever place it was kept from.
std::optional<std::vector<std::uint8_t>> sealedInCopy(const std::filesystem::path& copy) {
  const StateText read = readStateText(copy, kStateFileMaxBytes, false, false, false);
  if (read.status != StateFileStatus::Loaded) return std::nullopt;
  const std::string name = copy.filename().string();
  std::string text;
  if (name.rfind(kCredentialFile, 0) == 0) {
    text = read.text;
  } else if (name.rfind(kModelFile, 0) == 0) {
    const auto values = javaPropertiesValues(read.text);
    if (const auto it = values.find("apiKeyProtected"); it != values.end()) text = it->second;
  } else if (nlohmann::json stored; parseJson(read.text, stored) && stored.is_object()) {
    for (const auto& [key, value] : stored.items())
      if (value.is_string() && value.get_ref<const std::string&>().rfind(kSealedConfigPrefix, 0) == 0) {
        text = value.get<std::string>().substr(std::char_traits<char>::length(kSealedConfigPrefix));
        break;
      }
  }
  auto bytes = base64DecodeLenient(trimCopy(text));
  if (!bytes || !secret::wellFormed(*bytes)) return std::nullopt;
  return bytes;
}

std::string joined(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& file : files) out += (out.empty() ? "" : "、") + file.string();
  return out;
}

// What the user is told of the copies a lost key's secrets were kept in, and of a key file in the
// key folder that opens them: which key opens what, and what to move where to choose.
std::string earlierKeyNote(const std::filesystem::path& dataDir) {
  const std::vector<std::filesystem::path> copies = oldKeyCopies(dataDir);
  if (copies.empty()) return {};
  std::optional<std::vector<std::uint8_t>> blob;
  for (auto it = copies.rbegin(); it != copies.rend() && !blob; ++it) blob = sealedInCopy(*it);
  const std::filesystem::path keyFile = secret::keyFilePath();
  std::string note = "先前的密钥封存的内容原样另存为 " + joined(copies) + "；现用的密钥 " + keyFile.string() +
                     " 封存此后保存的令牌与 API Key。";
  if (blob && secret::opensUnder(keyFile.filename().string(), *blob))
    return note + "现在的 " + keyFile.string() +
           " 却是先前的密钥：它能打开这些副本，打不开此后保存的令牌与 API Key。要用先前的密钥，停止核心后把这些副本移回原名（去掉 ." +
           kOldKeyCopy + "-… 后缀）再启动；要用新密钥，把新密钥文件放回 " + keyFile.string() + "，或重新填写令牌与 API Key。";
  std::error_code ec;
  std::size_t looked = 0;
  for (std::filesystem::directory_iterator it(keyFile.parent_path(), ec), end; blob && !ec && it != end && looked < 64;
       it.increment(ec), ++looked) {
    const std::string name = it->path().filename().string();
    if (name == keyFile.filename().string() || !secret::opensUnder(name, *blob)) continue;
    return note + "找到了先前的密钥 " + it->path().string() + "（它能打开这些副本）。两者择一：留用现用的密钥则无需操作，不再需要时可删除 " +
           it->path().string() + " 与这些副本；改回先前的密钥，则停止核心，把 " + keyFile.string() + " 移作他名，把 " +
           it->path().string() + " 改名为 " + keyFile.filename().string() + "，再把这些副本移回原名（去掉 ." + kOldKeyCopy +
           "-… 后缀），然后启动。";
  }
  return note + "若找回先前的密钥文件，请把它放进 " + keyFile.parent_path().string() + "（换个名字，不要覆盖 " +
         keyFile.filename().string() + "），这里会说明两者各能打开什么。";
}

// The door every secret given anew passes while the stored ones wait for a key that is gone or
// other: each place holding what that key sealed is kept under a copy (model and pack settings
// copied, then without it; the credential moved), so the key there now is the key from then on.
secret::KeptAside keepAsideLostSeals(const std::filesystem::path& dataDir) {
  secret::KeptAside result;
  auto fail = [&result](const std::filesystem::path& file, const std::string& why) {
    result.why = "cannot keep " + file.string() + " aside (" + why +
                 "), so what the earlier key sealed there would be lost: nothing is sealed. Make the data folder "
                 "writable and try again";
    return result;
  };
  // A copy first, then the file without what it kept.
  auto copyThen = [&](const std::filesystem::path& file, const std::function<bool(std::string*)>& without) {
    const std::filesystem::path copy = copyStateFileAside(file, kOldKeyCopy);
    if (copy.empty()) return std::string("no copy could be made");
    result.kept.push_back(copy.string());
    std::string error;
    return without(&error) ? std::string() : error.empty() ? std::string("it could not be rewritten") : error;
  };
  const std::filesystem::path model = dataDir / kModelFile;
  std::unique_lock modelLock(ModelService::fileMutex());  // a model.save meanwhile is not lost
  const StateText modelFile = readStateText(model, kStateFileMaxBytes, false, false);
  if (modelFile.status == StateFileStatus::Loaded) {
    const auto values = javaPropertiesValues(modelFile.text);
    if (const auto it = values.find("apiKeyProtected"); it != values.end() && sealedUnderLostKey(it->second))
      if (std::string why = copyThen(model, [&model](std::string* error) {
            return removeJavaPropertiesKey(model, "apiKeyProtected", error);
          }); !why.empty())
        return fail(model, why);
  }
  modelLock.unlock();
  const AppFolders apps = listAppFolders(dataDir / "apps", false);
  for (std::size_t i = 0; i < apps.folders.size() && i < 1024; ++i) {
    const std::filesystem::path config = apps.folders[i] / "config.json";
    const StateText read = readStateText(config, kJsonMaxBytes, false, false, false);
    nlohmann::json stored;
    if (read.status != StateFileStatus::Loaded || !parseJson(read.text, stored) || !stored.is_object()) continue;
    std::vector<std::string> lost;
    for (const auto& [key, value] : stored.items())
      if (value.is_string() && value.get_ref<const std::string&>().rfind(kSealedConfigPrefix, 0) == 0 &&
          sealedUnderLostKey(value.get<std::string>().substr(std::char_traits<char>::length(kSealedConfigPrefix))))
        lost.push_back(key);
    if (lost.empty()) continue;
    for (const std::string& key : lost) stored.erase(key);
    if (std::string why = copyThen(config, [&config, &stored](std::string* error) {
          return pf::writeFileAtomic(config, dumpStateJson(stored) + "\n", 0600, error);
        }); !why.empty())
      return fail(config, why);
  }
  const std::filesystem::path credential = dataDir / kCredentialFile;
  const StateText token = readStateText(credential, kCredentialMaxBytes, false, false);
  if (token.status == StateFileStatus::Loaded && sealedUnderLostKey(token.text)) {
    std::string error;
    const std::filesystem::path aside = moveStateFileAside(credential, kOldKeyCopy, &error);
    if (aside.empty()) return fail(credential, error);
    result.kept.push_back(aside.string());
  }
  if (!result.kept.empty()) {
    std::string kept;
    for (const std::string& each : result.kept) kept += (kept.empty() ? "" : ", ") + each;
    logLine(LogLevel::Warn, "a secret given anew takes the key " + secret::keyFilePath().string() +
                                "; what the earlier key sealed is kept as " + kept);
    sayKeptUnowned("earlier-key", earlierKeyNote(dataDir));
  }
  return result;
}

}  // namespace

void sayEarlierKeyIfChanged(const std::filesystem::path& dataDir) {
  // Both folders as they are now: a copy or a key file added, removed or renamed changes them.
  struct Seen {
    struct stat data {};
    struct stat keys {};
  };
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_mode == b.st_mode;
  };
  static std::mutex mutex;
  static std::map<std::string, Seen> said;
  Seen now;
  if (::stat(dataDir.c_str(), &now.data) != 0) now.data = {};
  if (::stat(secret::keyFilePath().parent_path().c_str(), &now.keys) != 0) now.keys = {};
  {
    std::lock_guard lock(mutex);
    const auto it = said.find(dataDir.string());
    if (it != said.end() && same(it->second.data, now.data) && same(it->second.keys, now.keys)) return;
    said[dataDir.string()] = now;
  }
  sayKeptUnowned("earlier-key", earlierKeyNote(dataDir));
}

std::string judgeSealingKey(const std::filesystem::path& dataDir) {
  const secret::SealedSecrets now = sealedSecrets(dataDir);
  secret::judgeEverySeal([dataDir] { return sealedSecrets(dataDir); });
  secret::keepAsideWhenReplaced([dataDir] { return keepAsideLostSeals(dataDir); });
  sayKeptUnowned("earlier-key", earlierKeyNote(dataDir));
  return secret::judgeKey(now.blobs, now.unread);
}

std::unique_ptr<Services> buildServices(Settings settings, std::filesystem::path dataDir, CoreOptions options) {
  auto services = std::make_unique<Services>(std::move(dataDir));
  Services& s = *services;
  protectOwnFolders(s);
  s.workspaces.load();
  // Recovered by the upkeep, once the socket answers; until then no checkpoint is taken or put back.
  s.checkpoints.holdUntilRecovered();
  s.worktrees.load();
  // Cleared by the upkeep, once the socket answers; until then no app transfer begins.
  s.apps.holdUntilCleared();
  registerCoreCapabilities(s.registry, kVodevuvaVersion);
  registerFilesystemCapabilities(s.registry, s.workspaces);
  registerTerminalCapabilities(
      s.registry, s.workspaces,
      [&s](const std::string& id, const std::string& relative) {
        auto r = s.workspaces.resolve(id, relative, WorkspaceRegistry::PathMode::MUST_EXIST);
        return WorkspacePathResult{r.ok, r.ok ? r.path : std::filesystem::path(), r.error, r.root, r.relative, r.rootDir};
      },
      s.terminals);
  registerCheckpointCapabilities(s.registry, s.workspaces, s.checkpoints);
  registerWorktreeCapabilities(s.registry, s.worktrees);
  registerWebSearchCapability(s.registry, s.webSearch);
  registerBrowserCapabilities(s.registry, s.browser);
  s.buildConversations(true);
  s.declarative.emplace(s.registry, s.dataDir / "capabilities");
  s.declarative->scan();
  s.declarative->startWatching();
  s.plugins.emplace(s.registry, s.dataDir / "apps");
  // Plug-ins start on the watcher's thread: the core serves without waiting for them.
  s.plugins->startWatching(/*scanFirst=*/true);
  s.capabilityPacks.emplace(s.registry, s.dataDir / "apps");
  s.capabilityPacks->scan();
  s.capabilityPacks->startWatching();
  s.core.emplace(std::move(settings), s, options);
  // Update installs wait for the upkeep's removal of what earlier ones left.
  s.core->updates().holdForLeftovers();
  return services;
}

}  // namespace qm
