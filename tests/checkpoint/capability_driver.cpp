// qm_capability_driver: calls one checkpoint or file capability as the core does, in a process
// of its own, so that tests can run it without the rights of root.
//
//   qm_capability_driver DATA_DIR WORKSPACE_DIR CAPABILITY ARGUMENTS_JSON
//
// The workspace is registered read-write on first use; its handle is filled into the
// arguments. Writes the result object as one line.
#include <cstdio>
#include <string>

#include "capability/capability.h"
#include "checkpoint/checkpoint.h"
#include "workspace/capabilities_fs.h"
#include "workspace/workspace.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qm_capability_driver DATA_DIR WORKSPACE_DIR CAPABILITY ARGUMENTS_JSON\n");
    return 2;
  }
  qm::WorkspaceRegistry workspaces(argv[1]);
  workspaces.load();
  std::string handle;
  for (const qm::Workspace& workspace : workspaces.list()) {
    if (std::filesystem::weakly_canonical(workspace.hostPath) == std::filesystem::weakly_canonical(argv[2]))
      handle = workspace.id;
  }
  if (handle.empty()) {
    const auto added = workspaces.add(argv[2], "ws", qm::WorkspacePermission::READ_WRITE);
    if (!added.ok) {
      std::fprintf(stderr, "cannot register the workspace: %s\n", added.error.c_str());
      return 3;
    }
    handle = added.workspace.id;
  }
  qm::CheckpointService checkpoints(argv[1]);
  checkpoints.recover(workspaces.list());
  qm::CapabilityRegistry registry;
  qm::registerFilesystemCapabilities(registry, workspaces);
  qm::registerCheckpointCapabilities(registry, workspaces, checkpoints);
  const auto def = registry.find(argv[3]);
  if (!def) return 4;
  nlohmann::json arguments = nlohmann::json::parse(argv[4]);
  arguments["workspace"] = handle;
  std::puts(def->handler(arguments).dump().c_str());
  return 0;
}
