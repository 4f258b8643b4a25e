#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "capability/capability.h"
#include "chat/attachments.h"
#include "chat/chat.h"
#include "core/absent_services.h"
#include "core/core.h"
#include "foundation/config.h"
#include "runtime/agent_event_journal.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"

namespace qm {

// Every long-lived service of one core process. Members are declared in the order they are
// built, so they go in the reverse one: the core first, the registries it uses last.
struct Services {
  Services(Settings settings, std::filesystem::path dataDir, CoreOptions options);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const std::filesystem::path dataDir;
  WorkspaceRegistry workspaces;
  TerminalService terminals;
  NoCheckpoints checkpoints;  // until this build carries checkpoints
  CapabilityRegistry registry;
  // Built once every capability is registered, so its first registration carries them all.
  std::optional<VodevuvaCore> core;
  // Conversations: built over the core's scheduler and model service, loaded at start-up so
  // that runs a restart interrupted are closed.
  std::optional<AttachmentStore> attachments;
  std::optional<JsonlAgentEventStore> journal;
  std::optional<ChatService> chats;
};

std::unique_ptr<Services> buildServices(Settings settings, std::filesystem::path dataDir, CoreOptions options = {});

}  // namespace qm
