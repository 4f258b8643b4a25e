#include "core/services.h"

#include "core/cli.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "workspace/capabilities_device.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"
#include "worktree/capabilities_worktree.h"

namespace qm {

Services::Services(Settings settings, std::filesystem::path dir, CoreOptions options)
    : dataDir(std::move(dir)), workspaces(dataDir), checkpoints(dataDir), worktrees(dataDir, workspaces) {
  workspaces.load();
  for (const std::string& line : checkpoints.recover()) logLine(LogLevel::Info, "checkpoints: " + line);
  // Expired leases are reclaimed at start-up only.
  worktrees.load();
  worktrees.reclaimExpired(nowEpochMs());
  registerCoreCapabilities(registry, kVodevuvaVersion);
  registerFilesystemCapabilities(registry, workspaces);
  registerTerminalCapabilities(
      registry, workspaces,
      [this](const std::string& id, const std::string& relative) {
        auto r = workspaces.resolve(id, relative, WorkspaceRegistry::PathMode::MUST_EXIST);
        return WorkspacePathResult{r.ok, r.ok ? r.path : std::filesystem::path(), r.error};
      },
      terminals);
  registerCheckpointCapabilities(registry, workspaces, checkpoints);
  registerWorktreeCapabilities(registry, worktrees);
  core.emplace(std::move(settings), registry, workspaces, terminals, checkpoints, dataDir, options);
}

std::unique_ptr<Services> buildServices(Settings settings, std::filesystem::path dataDir, CoreOptions options) {
  return std::make_unique<Services>(std::move(settings), std::move(dataDir), options);
}

}  // namespace qm
