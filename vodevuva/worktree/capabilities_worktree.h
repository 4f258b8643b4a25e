#pragma once
#include "capability/capability.h"
#include "worktree/worktree.h"

namespace qm {

// Adds create_worktree, list_worktrees and remove_worktree, in that order. The service must
// outlive the registry's entries.
void registerWorktreeCapabilities(CapabilityRegistry& registry, WorktreeService& worktrees);

}  // namespace qm
