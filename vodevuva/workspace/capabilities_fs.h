#pragma once
#include "capability/capability.h"
#include "workspace/workspace.h"

namespace qm {

// Adds list_workspaces, list_directory, read_file, write_file, make_directory, stat_path and
// find_files, in that order. The handlers keep a reference to `workspaces`, which must outlive
// the capability registry.
void registerFilesystemCapabilities(CapabilityRegistry& capabilities, WorkspaceRegistry& workspaces);

}  // namespace qm
