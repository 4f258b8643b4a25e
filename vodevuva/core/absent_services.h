#pragma once
#include "capability/workspace_services.h"

namespace qm {

// Stand-ins for services this build does not carry: no workspaces, no checkpoints.
class NoWorkspaces : public WorkspaceLookup {
 public:
  std::optional<Workspace> find(const std::string&) const override { return std::nullopt; }
  std::string checkPermission(const Workspace&, WorkspacePermission) const override {
    return "no workspaces are registered on this Vodevuva";
  }
};

class NoCheckpoints : public CheckpointCreator {
 public:
  nlohmann::json create(const Workspace&, const std::string&) override {
    return nlohmann::json{{"error", "checkpoints are not available on this Vodevuva"}};
  }
};

}  // namespace qm
