#include "core/services.h"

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

std::string judgeSealingKey(const std::filesystem::path& dataDir) {
  const secret::SealedSecrets now = sealedSecrets(dataDir);
  secret::judgeEverySeal([dataDir] { return sealedSecrets(dataDir); });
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
