#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "core/core.h"
#include "foundation/config.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"
#include "worktree/worktree.h"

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
  CheckpointService checkpoints;
  WorktreeService worktrees;
  CapabilityRegistry registry;
  // Built once every capability is registered, so its first registration carries them all.
  std::optional<VodevuvaCore> core;
};

std::unique_ptr<Services> buildServices(Settings settings, std::filesystem::path dataDir, CoreOptions options = {});

}  // namespace qm
