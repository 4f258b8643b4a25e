#include "core/services.h"

#include "core/cli.h"
#include "workspace/capabilities_device.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"

namespace qm {

Services::Services(Settings settings, std::filesystem::path dir, CoreOptions options)
    : dataDir(std::move(dir)), workspaces(dataDir) {
  workspaces.load();
  registerCoreCapabilities(registry, kVodevuvaVersion);
  registerFilesystemCapabilities(registry, workspaces);
  registerTerminalCapabilities(
      registry, workspaces,
      [this](const std::string& id, const std::string& relative) {
        auto r = workspaces.resolve(id, relative, WorkspaceRegistry::PathMode::MUST_EXIST);
        return WorkspacePathResult{r.ok, r.ok ? r.path : std::filesystem::path(), r.error};
      },
      terminals);
  core.emplace(std::move(settings), registry, workspaces, terminals, checkpoints, dataDir, options);
  attachments.emplace(dataDir);
  attachments->load();
  journal.emplace(dataDir);
  chats.emplace(core->taskScheduler(), core->models(), registry, core->capabilityPolicy(), *attachments, *journal,
                dataDir);
  chats->load();
}

std::unique_ptr<Services> buildServices(Settings settings, std::filesystem::path dataDir, CoreOptions options) {
  return std::make_unique<Services>(std::move(settings), std::move(dataDir), options);
}

}  // namespace qm
