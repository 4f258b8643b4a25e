#pragma once
#include "capability/workspace_services.h"

namespace qm {

// Stands in for the checkpoint service until this build carries one.
class NoCheckpoints : public CheckpointCreator {
 public:
  nlohmann::json create(const Workspace&, const std::string&) override {
    return nlohmann::json{{"error", "checkpoints are not available on this Vodevuva"}};
  }
};

}  // namespace qm
