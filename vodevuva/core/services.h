#pragma once
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/app_installer.h"
#include "apps/local_market.h"
#include "browser/browser.h"
#include "browser/web_search.h"
#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "capability/invocation_guard.h"
#include "capability/policy.h"
#include "capability/tools.h"
#include "core/core.h"
#include "foundation/config.h"
#include "foundation/metrics.h"
#include "model/model.h"
#include "platform/confined_world.h"
#include "platform/protected_folders.h"
#include "runtime/loop.h"
#include "scheduler/scheduler.h"
#include "chat/attachments.h"
#include "chat/chat.h"
#include "extensions/capability_pack.h"
#include "extensions/declarative.h"
#include "extensions/plugin_host.h"
#include "runtime/agent_event_journal.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"
#include "worktree/worktree.h"

namespace qm {

// Every long-lived service of one core process. Members are declared in the order they are
// built, so they go in the reverse one: the core first, the registries everything uses last.
struct Services {
  // The services themselves, with no capability registered and no core yet.
  explicit Services(std::filesystem::path dataDir);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // A tool call of a local task or turn, through the same guard as the gateway's calls.
  nlohmann::json executeCapability(const runtime::ToolInvocation& invocation);
  // Workspace admission of a scheduled task; an empty text admits (the handle becomes the id).
  std::string admitTask(runtime::TaskSpec& spec) const;
  // Builds and loads the attachment store, the journal and the chat service; once, before the
  // core. With `inBackground` the stores are read on a thread of their own, so the local socket
  // answers before a large store is read; what uses them calls `waitConversations` first.
  void buildConversations(bool inBackground = false);
  // Returns once the conversation stores are loaded (at once when they were loaded in place).
  void waitConversations() const;
  // True once the start-up read has ended without reaching the conversations; never waits.
  bool conversationsUnread() const;
  // The start's upkeep, on a thread of its own once the local socket answers: the browser
  // engine's first look, the recovery of restores a crash interrupted (checkpoints wait for it),
  // what interrupted app installs and updates left staged removed (transfers are refused and
  // update installs wait until then), what killed worktree operations left undone, the expired
  // worktrees reclaimed. Each hears the stop. Once.
  void startUpkeep();
  // Ends the upkeep's removals between two entries; the core's stop calls it.
  void stopUpkeep() { upkeepStop.request_stop(); }

  const std::filesystem::path dataDir;
  // The core's own folders, out of every capability's reach; filled at start-up.
  pf::ProtectedFolders protectedFolders;
  // Hidden from every world, wherever they lie, until everything that starts one has gone.
  pf::HiddenFromWorlds hiddenFromWorlds{&protectedFolders};
  ConfigStore settingsStore;
  WorkspaceRegistry workspaces;
  TerminalService terminals;
  CheckpointService checkpoints;
  WorktreeService worktrees;
  AppInstaller apps;
  LocalMarket market;
  // Before the registry: their handlers refer to them.
  WebSearchService webSearch;
  BrowserRuntimeService browserRuntime;
  BrowserService browser;
  CapabilityRegistry registry;
  CapabilityPolicy policy;
  InvocationGuard invocationGuard;
  MetricsCollector metrics;
  SharedModelTransport modelTransport;
  ModelService models;
  // The tools a scheduled task's model is offered.
  std::shared_ptr<CapabilityToolHost> toolHost;
  std::unique_ptr<runtime::TaskScheduler> scheduler;
  // Conversations: built over the scheduler and model service, loaded at start-up so that runs
  // a restart interrupted are closed.
  std::optional<AttachmentStore> attachments;
  std::optional<JsonlAgentEventStore> journal;
  std::optional<ChatService> chats;
  mutable std::mutex conversationsMutex;
  mutable std::condition_variable conversationsLoaded;
  bool conversationsReady = true;
  bool conversationsRead = false;
  std::thread conversationLoader;
  std::thread upkeep;
  std::stop_source upkeepStop;
  // The core while it exists (it sets and clears this): where chat events and remote workspace
  // admission go.
  std::atomic<VodevuvaCore*> liveCore{nullptr};
  // Extensions: scanned once at start-up, then watched.
  std::optional<DeclarativeCapabilities> declarative;
  std::optional<ProcessPluginHost> plugins;
  std::optional<CapabilityPackHost> capabilityPacks;
  // Built once every capability is registered, so its first registration carries them all.
  std::optional<VodevuvaCore> core;
};

// Judges the key file against the secrets stored in the data folder (the credential, the model's
// API key): see secret::judgeKey. Returns the refusal, empty while the key is trusted. From then
// on every seal not given by the user judges it again against what the folder holds then.
std::string judgeSealingKey(const std::filesystem::path& dataDir);
// Says again (status's keptUnowned) the copies a lost key's secrets were kept in and which key
// file opens them, once the data folder or the key folder changed since it was last said.
void sayEarlierKeyIfChanged(const std::filesystem::path& dataDir);

// The services of a serving process: the built-in capabilities registered in order, then the
// core.
std::unique_ptr<Services> buildServices(Settings settings, std::filesystem::path dataDir, CoreOptions options = {});

}  // namespace qm
