#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "capability/capability.h"
#include "capability/workspace_services.h"
#include "platform/fd_io.h"
#include "workspace/terminal.h"

namespace qm {

// An existing path inside a workspace, as the workspace registry resolves it.
struct WorkspacePathResult {
  bool ok = false;
  std::filesystem::path path;  // absolute; empty unless ok
  std::string error;           // the refusal text unless ok
  // The workspace directory and the path from it ('/'-separated); an empty root: `path` is
  // taken as it stands.
  std::filesystem::path root;
  std::string relative;
  // The root, opened and verified to be the registered folder; null: opened by `root`.
  std::shared_ptr<const pf::fdio::UniqueFd> rootDir;
};

// Resolves a path relative to a workspace's root that must exist; "" is the root itself. An
// unknown id or an empty registry is refused with the registry's own words.
using ResolveExistingPath =
    std::function<WorkspacePathResult(const std::string& workspaceId, const std::string& relativePath)>;

// Adds run_command, command_output, wait_command and kill_command, in that order. The lookup,
// the resolver's targets and the terminal service must outlive the registry's entries.
void registerTerminalCapabilities(CapabilityRegistry& registry, const WorkspaceLookup& workspaces,
                                  ResolveExistingPath resolveExisting, TerminalService& terminals);

// The environment a child program started for a capability gets: the allowlisted variables of
// ours, so no key or token of the executor reaches it.
std::map<std::string, std::string> allowlistedChildEnvironment();

class WorkspaceRegistry;
// The same, wired to the workspace registry: paths resolve as existing paths inside it.
void registerTerminalCapabilities(CapabilityRegistry& registry, const WorkspaceRegistry& workspaces,
                                  TerminalService& terminals);

}  // namespace qm
