#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/workspace_access.h"

namespace qm {

// What guarded execution needs of the workspace registry and the checkpoint service, which
// live in subsystems above this one and implement these interfaces.

enum class WorkspacePermission { READ_ONLY = 0, READ_WRITE = 1, EXECUTE = 2, FULL = 3 };

// The level a workspace must have for a task or call admitted with `access`: writing needs
// READ_WRITE, anything else READ_ONLY.
constexpr WorkspacePermission permissionNeededFor(runtime::WorkspaceAccess access) {
  return access == runtime::WorkspaceAccess::WRITE ? WorkspacePermission::READ_WRITE : WorkspacePermission::READ_ONLY;
}

struct Workspace {
  std::string id;
  std::string label;
  std::filesystem::path hostPath;
  WorkspacePermission permission = WorkspacePermission::READ_ONLY;
  // The level as the file wrote it when it names none this version knows (perhaps a newer one):
  // `permission` is then READ_ONLY, and this is written back unchanged until a level is set.
  std::optional<std::string> unknownPermission{};
  // The root as it stood when registered or loaded: its device and inode, and where it really
  // lay. Zero: not yet known (it was missing).
  std::uint64_t rootDevice = 0;
  std::uint64_t rootInode = 0;
  std::filesystem::path rootReal{};
};

class WorkspaceLookup {
 public:
  virtual ~WorkspaceLookup() = default;
  // A copy of the registered workspace with exactly this id, or nothing.
  virtual std::optional<Workspace> find(const std::string& id) const = 0;
  // Empty when the workspace's level meets `needed`; otherwise the refusal text for people.
  virtual std::string checkPermission(const Workspace& workspace, WorkspacePermission needed) const = 0;
};

class CheckpointCreator {
 public:
  virtual ~CheckpointCreator() = default;
  // An object with an "error" member on failure; anything else is success.
  virtual nlohmann::json create(const Workspace& workspace, const std::string& label) = 0;
};

}  // namespace qm
